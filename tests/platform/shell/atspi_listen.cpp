// atspi-listen [APPLICATION [EVENT...]]: listens on the accessibility bus for what a
// screen reader speaks from a web page and prints one JSON object per event:
// the event type and detail, the window it comes from, the source's role and name, its "live" and
// "container-live" object attributes, the inserted text (text-changed) or the
// added child's role, name, text and the text of its whole subtree
// (children-changed), the new value
// (state-changed) and a timestamp in milliseconds (CLOCK_MONOTONIC). Only
// events from applications whose name contains APPLICATION are printed (all
// without it). EVENT names other event types to listen for in place of
// those. The line {"ready":true} says the listeners are registered.
// Runs until SIGTERM or SIGINT; exit 2 when the bus cannot be reached. The
// native-window tests read what the real windows tell a screen reader with it.
#include <atspi/atspi.h>
#include <glib-unix.h>

#include <cstdio>
#include <string>

#include "atspi_reading.h"

namespace {

using namespace atspi_reading;

const char* wanted = nullptr;

/** The whole text of an object that has the text interface. */
std::string text_of(AtspiAccessible* a) {
    AtspiText* text = atspi_accessible_get_text_iface(a);
    if (!text) return {};
    GError* error = nullptr;
    const gint count = atspi_text_get_character_count(text, &error);
    g_clear_error(&error);
    std::string out = count > 0 ? take(atspi_text_get_text(text, 0, count, &error)) : "";
    g_clear_error(&error);
    g_object_unref(text);
    return out;
}

/** The text an object's subtree shows: texts, else names, in document order. */
void subtree_text(AtspiAccessible* a, int depth, int& budget, std::string& out) {
    if (!a || depth > 8 || budget-- <= 0) return;
    std::string own = text_of(a);
    std::string kept;
    for (size_t i = 0; i < own.size();) {
        // U+FFFC stands for an embedded child, read on its own below.
        if (own.compare(i, 3, "\xef\xbf\xbc") == 0) {
            i += 3;
            continue;
        }
        kept += own[i++];
    }
    if (kept.find_first_not_of(" \n\t") == std::string::npos) kept = name_of(a);
    if (!kept.empty() && out.find(kept) == std::string::npos) out += (out.empty() ? "" : " ") + kept;
    for_each_child(a, [&](AtspiAccessible* child) { subtree_text(child, depth + 1, budget, out); });
}

/** The name of the window (frame) an object lies in. */
std::string window_of(AtspiAccessible* a) {
    GError* error = nullptr;
    AtspiAccessible* at = static_cast<AtspiAccessible*>(g_object_ref(a));
    for (int i = 0; i < 100 && at; ++i) {
        if (atspi_accessible_get_role(at, &error) == ATSPI_ROLE_FRAME) {
            g_clear_error(&error);
            std::string name = name_of(at);
            g_object_unref(at);
            return name;
        }
        g_clear_error(&error);
        AtspiAccessible* parent = atspi_accessible_get_parent(at, &error);
        g_clear_error(&error);
        g_object_unref(at);
        at = parent;
    }
    if (at) g_object_unref(at);
    return {};
}

std::string attribute(GHashTable* attributes, const char* key) {
    if (!attributes) return {};
    const auto* value = static_cast<const char*>(g_hash_table_lookup(attributes, key));
    return value ? value : "";
}

std::string application_of(AtspiAccessible* a) {
    GError* error = nullptr;
    AtspiAccessible* app = atspi_accessible_get_application(a, &error);
    g_clear_error(&error);
    if (!app) return {};
    std::string name = name_of(app);
    g_object_unref(app);
    return name;
}

void on_event(AtspiEvent* event, void*) {
    AtspiAccessible* source = event->source;
    if (!source) return;
    const std::string app = application_of(source);
    if (wanted && app.find(wanted) == std::string::npos) return;

    GError* error = nullptr;
    GHashTable* attributes = atspi_accessible_get_attributes(source, &error);
    g_clear_error(&error);
    std::string line = "{\"type\":" + json_string(event->type) + ",\"detail1\":" + std::to_string(event->detail1) +
                       ",\"detail2\":" + std::to_string(event->detail2) +
                       ",\"role\":" + json_string(role_of(source).c_str()) +
                       ",\"name\":" + json_string(name_of(source).c_str()) +
                       ",\"live\":" + json_string(attribute(attributes, "live").c_str()) +
                       ",\"containerLive\":" + json_string(attribute(attributes, "container-live").c_str());
    if (attributes) g_hash_table_unref(attributes);

    const GValue* data = &event->any_data;
    if (G_VALUE_HOLDS_STRING(data)) {
        line += ",\"text\":" + json_string(g_value_get_string(data));
    } else if (G_VALUE_HOLDS_OBJECT(data) && ATSPI_IS_ACCESSIBLE(g_value_get_object(data))) {
        auto* child = ATSPI_ACCESSIBLE(g_value_get_object(data));
        GHashTable* childAttributes = atspi_accessible_get_attributes(child, &error);
        g_clear_error(&error);
        line += ",\"child\":{\"role\":" + json_string(role_of(child).c_str()) +
                ",\"name\":" + json_string(name_of(child).c_str()) +
                ",\"text\":" + json_string(text_of(child).c_str()) + ",\"subtreeText\":" +
                [&] {
                    std::string all;
                    int budget = 80;
                    subtree_text(child, 0, budget, all);
                    return json_string(all.c_str());
                }() +
                ",\"live\":" + json_string(attribute(childAttributes, "live").c_str()) +
                ",\"containerLive\":" + json_string(attribute(childAttributes, "container-live").c_str()) + "}";
        if (childAttributes) g_hash_table_unref(childAttributes);
    }
    line += ",\"window\":" + json_string(window_of(source).c_str());
    line += ",\"sourceText\":" + json_string(text_of(source).c_str());
    line += ",\"ms\":" + std::to_string(g_get_monotonic_time() / 1000) + "}";
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

gboolean on_signal(gpointer) {
    atspi_event_quit();
    return G_SOURCE_REMOVE;
}

constexpr const char* kEvents[] = {
    "object:text-changed:insert",
    "object:children-changed:add",
    "object:state-changed:checked",
    "object:state-changed:focused",
    "object:property-change:accessible-name",
    "object:announcement",
};

}  // namespace

int main(int argc, char** argv) {
    if (atspi_init() < 0) return 2;
    wanted = argc > 1 ? argv[1] : nullptr;
    AtspiEventListener* listener = atspi_event_listener_new(on_event, nullptr, nullptr);
    int registered = 0;
    auto add = [&](const char* type) {
        GError* error = nullptr;
        if (atspi_event_listener_register(listener, type, &error)) ++registered;
        g_clear_error(&error);
    };
    if (argc > 2)
        for (int i = 2; i < argc; ++i) add(argv[i]);
    else
        for (const char* type : kEvents) add(type);
    if (registered == 0) return 2;
    g_unix_signal_add(SIGTERM, on_signal, nullptr);
    g_unix_signal_add(SIGINT, on_signal, nullptr);
    std::printf("{\"ready\":true}\n");
    std::fflush(stdout);
    atspi_event_main();
    g_object_unref(listener);
    return 0;
}
