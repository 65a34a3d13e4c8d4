// atspi-tree [--watch] [APPLICATION]: prints the accessibility tree that
// screen readers see, one JSON object per node in document order: its depth,
// role, name, description, the states a reader announces, its locale, the
// start of its text and its value (a slider's value text, else its number; a
// combo box's chosen item). Only applications whose
// name contains APPLICATION are walked (all without it). Exit 2 when the
// accessibility bus cannot be reached. The native-window tests read what
// WebKitGTK exposes for the real windows with it.
//
// --watch keeps reading as a screen reader does: one client for its whole
// life, listening to the events a reader listens to, so the names and
// locales it read once stay as it cached them until the bus tells it of a
// change. It prints {"ready":true}, then walks the tree again for each line
// read on stdin and ends each walk with {"walked":NODES}; it ends at the end
// of stdin. A walk asked for by the line "full" prints each node's whole
// text, not only its start.
#include <atspi/atspi.h>
#include <glib-unix.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "atspi_reading.h"

namespace {

using namespace atspi_reading;

constexpr int kMaxDepth = 80;
constexpr int kMaxNodes = 20000;

struct StateName {
    AtspiStateType state;
    const char* name;
};

constexpr StateName kStates[] = {
    {ATSPI_STATE_EXPANDABLE, "expandable"}, {ATSPI_STATE_EXPANDED, "expanded"},   {ATSPI_STATE_FOCUSABLE, "focusable"},
    {ATSPI_STATE_FOCUSED, "focused"},       {ATSPI_STATE_CHECKED, "checked"},     {ATSPI_STATE_PRESSED, "pressed"},
    {ATSPI_STATE_SHOWING, "showing"},       {ATSPI_STATE_SENSITIVE, "sensitive"},
};

int nodes = 0;
gint text_limit = 80;  // characters of a node's text printed; -1 for all

/** The name of the first child `a` has selected, through its selection interface. */
std::string selected_name(AtspiAccessible* a) {
    AtspiSelection* selection = atspi_accessible_get_selection_iface(a);
    if (!selection) return {};
    GError* error = nullptr;
    std::string name;
    if (AtspiAccessible* child = atspi_selection_get_selected_child(selection, 0, &error)) {
        name = name_of(child);
        g_object_unref(child);
    }
    g_clear_error(&error);
    g_object_unref(selection);
    return name;
}

/**
 * What a reader tells as the value of `a`: a value's text (else its number),
 * a combo box's chosen item (its own selection, else its list's).
 */
std::string value_of(AtspiAccessible* a, const std::string& role) {
    GError* error = nullptr;
    if (AtspiValue* value = atspi_accessible_get_value_iface(a)) {
        std::string text = take(atspi_value_get_text(value, &error));
        g_clear_error(&error);
        if (text.empty()) {
            char number[32];
            std::snprintf(number, sizeof number, "%g", atspi_value_get_current_value(value, &error));
            g_clear_error(&error);
            text = number;
        }
        g_object_unref(value);
        return text;
    }
    if (role != "combo box") return {};
    std::string chosen = selected_name(a);
    if (chosen.empty())
        for_each_child(a, [&](AtspiAccessible* child) {
            if (chosen.empty()) chosen = selected_name(child);
        });
    return chosen;
}

void walk(AtspiAccessible* a, int depth) {
    if (!a || depth > kMaxDepth || nodes >= kMaxNodes) return;
    ++nodes;
    const std::string role = role_of(a);
    const std::string name = name_of(a);
    GError* error = nullptr;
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
        text = take(atspi_text_get_text(iface, 0, text_limit, &error));
        g_clear_error(&error);
        g_object_unref(iface);
    }
    const std::string value = value_of(a, role);
    std::printf(
        "{\"depth\":%d,\"role\":%s,\"name\":%s,\"description\":%s,\"states\":[%s],\"locale\":%s,"
        "\"text\":%s,\"value\":%s}\n",
        depth, json_string(role.c_str()).c_str(), json_string(name.c_str()).c_str(),
        json_string(description.c_str()).c_str(), states.c_str(), json_string(locale).c_str(),
        json_string(text.c_str()).c_str(), json_string(value.c_str()).c_str());
    for_each_child(a, [&](AtspiAccessible* child) { walk(child, depth + 1); });
}

const char* wanted = nullptr;

bool walk_all() {
    nodes = 0;
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (!desktop) return false;
    for_each_child(desktop, [&](AtspiAccessible* app) {
        const std::string name = name_of(app);
        if (!wanted || name.find(wanted) != std::string::npos) walk(app, 0);
    });
    g_object_unref(desktop);
    std::fflush(stdout);
    return true;
}

void on_event(AtspiEvent*, void*) {}

gboolean on_line(GIOChannel* channel, GIOCondition, gpointer) {
    gchar* line = nullptr;
    gsize length = 0;
    const GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
    const bool full = line && std::strncmp(line, "full", 4) == 0;
    g_free(line);
    if (status != G_IO_STATUS_NORMAL) {
        atspi_event_quit();
        return G_SOURCE_REMOVE;
    }
    text_limit = full ? -1 : 80;
    walk_all();
    std::printf("{\"walked\":%d}\n", nodes);
    std::fflush(stdout);
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
    if (atspi_init() < 0) return 2;
    int first = 1;
    const bool watch = argc > 1 && std::strcmp(argv[1], "--watch") == 0;
    if (watch) ++first;
    wanted = argc > first ? argv[first] : nullptr;
    if (!watch) return walk_all() ? 0 : 2;

    // The events a screen reader listens to, so the library keeps its cache as a reader's.
    AtspiEventListener* listener = atspi_event_listener_new(on_event, nullptr, nullptr);
    for (const char* type : {"object:children-changed", "object:property-change", "object:state-changed",
                             "object:text-changed", "focus:"}) {
        GError* error = nullptr;
        atspi_event_listener_register(listener, type, &error);
        g_clear_error(&error);
    }
    GIOChannel* input = g_io_channel_unix_new(0);
    g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_line, nullptr);
    std::printf("{\"ready\":true}\n");
    std::fflush(stdout);
    atspi_event_main();
    g_io_channel_unref(input);
    g_object_unref(listener);
    return 0;
}
