#pragma once
// Native dialogs and the desktop URL opener. GTK thread only; each answers its call once.

#include <gtk/gtk.h>

#include <string>

#include "platform_ops.hpp"
#include "webshell/invocation.hpp"

namespace webshell {

/// Open (one existing file) or save (asks before overwriting). Resolves with the path, or null
/// when cancelled.
void show_file_dialog(GtkWindow* parent, bool save, const FileDialogOptions& options,
                      Invocation call);

/// Message (resolves null) or question (resolves true for OK, false otherwise).
void show_message_dialog(GtkWindow* parent, bool ask, const MessageDialogOptions& options,
                         const std::string& default_title, Invocation call);

/// Hands a checked URL to the desktop's default handler (no shell involved). Resolves null,
/// or rejects with the desktop's error text.
void open_url(const std::string& url, Invocation call);

}  // namespace webshell
