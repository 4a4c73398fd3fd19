#pragma once

// Owning pointers for the GLib, GTK, WebKit and cairo objects the web view holds: each
// gives its object back with the library's own call when it goes. Where ownership passes
// to the library, release() hands it over. Out-parameters (GError**) use g_autoptr.

#include <cairo.h>
#include <glib-object.h>

#include <memory>

namespace platform::web {

// Calls `Free` on a non-null pointer (std::unique_ptr never calls it with null).
template<auto Free>
struct FreeWith {
    template<typename T>
    void operator()(T* object) const { Free(object); }
};

// A reference to a GObject (g_object_unref).
template<typename T>
using GOwned = std::unique_ptr<T, FreeWith<g_object_unref>>;
// Text GLib allocated (g_free).
using GOwnedChars = std::unique_ptr<char, FreeWith<g_free>>;
using CairoOwnedSurface = std::unique_ptr<cairo_surface_t, FreeWith<cairo_surface_destroy>>;

}
