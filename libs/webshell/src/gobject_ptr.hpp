#pragma once

#include <memory>

#include <glib-object.h>
#include <glib.h>

namespace quenfold::webshell::detail {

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

} // namespace quenfold::webshell::detail
