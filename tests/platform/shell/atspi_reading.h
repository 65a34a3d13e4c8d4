#pragma once
// Reading the accessibility bus as a screen reader does, shared by the tools
// that print what the real windows expose (atspi-tree, atspi-listen).
#include <atspi/atspi.h>

#include <cstdio>
#include <string>

namespace atspi_reading {

// s as a JSON string literal; null reads as "".
inline std::string json_string(const char* s) {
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

// Takes ownership of a string the library returned.
inline std::string take(gchar* s) {
    std::string out = s ? s : "";
    g_free(s);
    return out;
}

inline std::string role_of(AtspiAccessible* a) {
    GError* error = nullptr;
    std::string role = take(atspi_accessible_get_role_name(a, &error));
    g_clear_error(&error);
    return role;
}

inline std::string name_of(AtspiAccessible* a) {
    GError* error = nullptr;
    std::string name = take(atspi_accessible_get_name(a, &error));
    g_clear_error(&error);
    return name;
}

// Calls visit(child) for each child of a in order, skipping the ones that
// cannot be read; each child is released after its visit.
template <class Visit>
void for_each_child(AtspiAccessible* a, Visit visit) {
    GError* error = nullptr;
    const gint count = atspi_accessible_get_child_count(a, &error);
    g_clear_error(&error);
    for (gint i = 0; i < count; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(a, i, &error);
        g_clear_error(&error);
        if (!child) continue;
        visit(child);
        g_object_unref(child);
    }
}

}  // namespace atspi_reading
