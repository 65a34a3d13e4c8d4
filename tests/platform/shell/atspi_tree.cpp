// atspi-tree [APPLICATION]: prints the accessibility tree that screen readers
// see, one JSON object per node in document order: its depth, role, name,
// description, the states a reader announces, its locale and the start of
// its text. Only applications whose
// name contains APPLICATION are walked (all without it). Exit 2 when the
// accessibility bus cannot be reached. The native-window tests read what
// WebKitGTK exposes for the real windows with it.
#include <atspi/atspi.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr int kMaxDepth = 80;
constexpr int kMaxNodes = 20000;

std::string json_string(const char* s) {
    std::string out = "\"";
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s ? s : ""); *p; ++p) {
        if (*p == '"' || *p == '\\') {
            out += '\\';
            out += static_cast<char>(*p);
        } else if (*p < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", *p);
            out += buf;
        } else {
            out += static_cast<char>(*p);
        }
    }
    return out + "\"";
}

struct StateName {
    AtspiStateType state;
    const char* name;
};

constexpr StateName kStates[] = {
    {ATSPI_STATE_EXPANDABLE, "expandable"}, {ATSPI_STATE_EXPANDED, "expanded"},   {ATSPI_STATE_FOCUSABLE, "focusable"},
    {ATSPI_STATE_FOCUSED, "focused"},       {ATSPI_STATE_CHECKED, "checked"},     {ATSPI_STATE_PRESSED, "pressed"},
    {ATSPI_STATE_SHOWING, "showing"},       {ATSPI_STATE_SENSITIVE, "sensitive"},
};

std::string take(gchar* s) {
    std::string out = s ? s : "";
    g_free(s);
    return out;
}

int nodes = 0;

void walk(AtspiAccessible* a, int depth) {
    if (!a || depth > kMaxDepth || nodes >= kMaxNodes) return;
    ++nodes;
    GError* error = nullptr;
    const std::string role = take(atspi_accessible_get_role_name(a, &error));
    g_clear_error(&error);
    const std::string name = take(atspi_accessible_get_name(a, &error));
    g_clear_error(&error);
    const std::string description = take(atspi_accessible_get_description(a, &error));
    g_clear_error(&error);
    std::string states;
    if (AtspiStateSet* set = atspi_accessible_get_state_set(a)) {
        for (const auto& s : kStates)
            if (atspi_state_set_contains(set, s.state))
                states += (states.empty() ? "\"" : ",\"") + std::string(s.name) + "\"";
        g_object_unref(set);
    }
    const gchar* locale = atspi_accessible_get_object_locale(a, &error);
    g_clear_error(&error);
    std::string text;
    if (AtspiText* iface = atspi_accessible_get_text_iface(a)) {
        text = take(atspi_text_get_text(iface, 0, 80, &error));
        g_clear_error(&error);
        g_object_unref(iface);
    }
    std::printf(
        "{\"depth\":%d,\"role\":%s,\"name\":%s,\"description\":%s,\"states\":[%s],\"locale\":%s,"
        "\"text\":%s}\n",
        depth, json_string(role.c_str()).c_str(), json_string(name.c_str()).c_str(),
        json_string(description.c_str()).c_str(), states.c_str(), json_string(locale).c_str(),
        json_string(text.c_str()).c_str());
    const gint count = atspi_accessible_get_child_count(a, &error);
    g_clear_error(&error);
    for (gint i = 0; i < count; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(a, i, &error);
        g_clear_error(&error);
        if (!child) continue;
        walk(child, depth + 1);
        g_object_unref(child);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (atspi_init() < 0) return 2;
    const char* wanted = argc > 1 ? argv[1] : nullptr;
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (!desktop) return 2;
    GError* error = nullptr;
    const gint count = atspi_accessible_get_child_count(desktop, &error);
    g_clear_error(&error);
    for (gint i = 0; i < count; ++i) {
        AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, &error);
        g_clear_error(&error);
        if (!app) continue;
        const std::string name = take(atspi_accessible_get_name(app, &error));
        g_clear_error(&error);
        if (!wanted || name.find(wanted) != std::string::npos) walk(app, 0);
        g_object_unref(app);
    }
    g_object_unref(desktop);
    std::fflush(stdout);
    return 0;
}
