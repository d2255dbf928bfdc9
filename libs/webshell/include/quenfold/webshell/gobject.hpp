#pragma once

// Owning pointers for GLib references, and the one way to turn an RgbaImage into a pixbuf.
// Include only where GTK is available (the shell and the program's user interface).

#include <memory>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib-object.h>
#include <glib.h>

#include "quenfold/webshell/types.hpp"

namespace quenfold::webshell {

struct GObjectUnref {
    void operator()(gpointer object) const {
        if (object != nullptr) {
            g_object_unref(object);
        }
    }
};
template <class T> using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GFreeDeleter {
    void operator()(gpointer p) const { g_free(p); }
};
template <class T> using GFreePtr = std::unique_ptr<T, GFreeDeleter>;

// Takes ownership of a floating reference so the smart pointer is the only owner.
template <class T> GObjectPtr<T> sink(T* object) {
    return GObjectPtr<T>(static_cast<T*>(g_object_ref_sink(object)));
}

// A pixbuf over the image's straight RGBA pixels, which it takes over without copying; null
// when GdkPixbuf cannot take the image (an empty or oversized image, too few bytes). Main thread.
GObjectPtr<GdkPixbuf> pixbuf_from_rgba(RgbaImage image);

} // namespace quenfold::webshell
