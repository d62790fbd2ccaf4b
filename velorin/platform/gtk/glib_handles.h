#pragma once
// Owners for what GLib, GTK and WebKit hand out with a reference or a block to free: each
// lets go of it with the library's own function when it goes out of scope, so no unref or
// free sits away from where the thing was made. An owner takes over what a call returns
// with full transfer; `retain` adds a reference to what a call only lends. None of them is
// for floating references (widgets not yet in a container): their container owns them.
#include <glib-object.h>
#include <gtk/gtk.h>

#include <memory>
#include <string>

namespace velorin::platform::gtk {

// Lets go of a pointer with the C function `Release`.
template <auto Release>
struct ReleaseWith {
  template <typename T>
  void operator()(T* p) const noexcept {
    Release(p);
  }
};

// Owns a T until it goes, then hands it to `Release` (an unref or free function).
template <typename T, auto Release>
using Owned = std::unique_ptr<T, ReleaseWith<Release>>;

// One reference to a GObject (a WebKit context, a JSCValue, a pixbuf, ...).
template <typename T>
using GObjectPtr = Owned<T, g_object_unref>;

// A new reference to an object a call only lends; null stays null.
template <typename T>
GObjectPtr<T> retain(T* object) {
  return GObjectPtr<T>(object ? static_cast<T*>(g_object_ref(object)) : nullptr);
}

// A string (or any block) from g_malloc.
using GCharPtr = Owned<char, g_free>;

using GBytesPtr = Owned<GBytes, g_bytes_unref>;

// A toplevel widget (a window or a dialog). GTK keeps a toplevel alive until it is
// destroyed, so its owner destroys it; when GTK destroys it first (the user closed it),
// the owner lets it go with release() from the widget's "destroy" signal.
using WidgetPtr = Owned<GtkWidget, gtk_widget_destroy>;

// The message of an error a library reported, or "unknown error" when it gave none.
inline std::string error_message(const GError* error) {
  return error && error->message ? error->message : "unknown error";
}

// A GError a call may fill in through its GError** parameter, freed with the holder.
class GErrorOut {
 public:
  GErrorOut() = default;
  ~GErrorOut() { g_clear_error(&error_); }
  GErrorOut(const GErrorOut&) = delete;
  GErrorOut& operator=(const GErrorOut&) = delete;

  // For the call's GError** parameter; an error from an earlier call goes first.
  GError** out() {
    g_clear_error(&error_);
    return &error_;
  }

  explicit operator bool() const { return error_ != nullptr; }
  const GError* get() const { return error_; }
  std::string message() const { return error_message(error_); }

 private:
  GError* error_ = nullptr;
};

}  // namespace velorin::platform::gtk
