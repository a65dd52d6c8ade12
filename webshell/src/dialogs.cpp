/*
 * Shows GTK file and message dialogs and asks the desktop to open URLs, each settling one
 * Invocation later from a callback instead of returning a result. For dialogs the Invocation goes
 * onto the heap as user data of the "response" signal, freed by the destroy notify when the
 * handler goes away. For the URL launch it is the async call's data, taken over by a unique_ptr in
 * on_launched.
 */
#include "dialogs.hpp"

#include <filesystem>
#include <memory>

namespace webshell {
namespace {

// Keeps the call alive as signal user data; freed with the signal handler.
void connect_call(gpointer instance, const char* signal, GCallback callback, Invocation call) {
    // The empty GConnectFlags give a plain connection; the same Invocation is reused by every
    // emission, and only its first answer counts.
    g_signal_connect_data(
        instance, signal, callback, new Invocation(std::move(call)),
        [](gpointer data, GClosure*) { delete static_cast<Invocation*>(data); }, GConnectFlags{});
}

// An existing directory becomes the starting folder. When saving, the parent folder is used if it
// exists and the last component is suggested as the name, so "/home/u/out.txt" starts in /home/u
// with "out.txt" filled in. When opening, an existing file is preselected, or else an existing
// parent folder is shown.
void apply_default_path(GtkFileChooser* chooser, bool save, const std::string& default_path) {
    namespace fs = std::filesystem;
    // Filesystem errors go into ec instead of throwing, so an unreadable path simply counts as
    // neither a directory nor a file.
    std::error_code ec;
    const fs::path path(default_path);
    if (fs::is_directory(path, ec)) {
        gtk_file_chooser_set_current_folder(chooser, path.c_str());
        return;
    }
    const fs::path parent = path.parent_path();
    if (save) {
        if (!parent.empty() && fs::is_directory(parent, ec)) {
            gtk_file_chooser_set_current_folder(chooser, parent.c_str());
        }
        if (path.has_filename()) {
            gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
        }
    } else if (fs::is_regular_file(path, ec)) {
        gtk_file_chooser_set_filename(chooser, path.c_str());
    } else if (!parent.empty() && fs::is_directory(parent, ec)) {
        gtk_file_chooser_set_current_folder(chooser, parent.c_str());
    }
}

// Only Accept yields a path. gtk_file_chooser_get_filename returns a newly allocated string, freed
// through g_free; a null result rejects. Any other response, whether a cancel or the dialog being
// closed, resolves null.
void on_file_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    const Invocation& call = *static_cast<Invocation*>(data);
    if (response == GTK_RESPONSE_ACCEPT) {
        std::unique_ptr<gchar, decltype(&g_free)> name(
            gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)), g_free);
        if (name) {
            call.resolve(std::string(name.get()));
        } else {
            call.reject("the chosen file is not a local file");
        }
    } else {
        call.resolve(nullptr);
    }
    // Ours since show_file_dialog; the emission holds its own reference until it ends.
    g_object_unref(dialog);
}

// The answer follows the Invocation's command name, not the ask flag: for "dialog.ask" only OK
// gives true, and every other response, such as Cancel or closing the window, gives false; other
// commands resolve null whatever button was pressed.
void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
    const Invocation& call = *static_cast<Invocation*>(data);
    if (call.command() == "dialog.ask") {
        call.resolve(response == GTK_RESPONSE_OK);
    } else {
        call.resolve(nullptr);
    }
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

void on_launched(GObject*, GAsyncResult* result, gpointer data) {
    // The Invocation was passed as raw async data; the unique_ptr takes ownership so it is deleted
    // on both branches.
    std::unique_ptr<Invocation> call(static_cast<Invocation*>(data));
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri_finish(result, &error)) {
        call->resolve(nullptr);
    } else {
        // A failure without a GError still rejects, with a generic text.
        call->reject(std::string(error ? error->message : "the URL could not be opened"));
        g_clear_error(&error);
    }
}

}  // namespace

void show_file_dialog(GtkWindow* parent, bool save, const FileDialogOptions& options,
                      Invocation call) {
    // The caller's title wins over the default, which depends on the mode.
    const char* title = options.title ? options.title->c_str() : (save ? "Save File" : "Open File");
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title, parent, save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN,
        save ? "_Save" : "_Open", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    // Limiting the chooser to local files is what lets on_file_response read a plain filename.
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_file_chooser_set_select_multiple(chooser, FALSE);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    for (const FileFilter& f : options.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const std::string& ext : f.extensions) {
            gtk_file_filter_add_pattern(filter, extension_glob(ext).c_str());
        }
        gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
    if (options.default_path && !options.default_path->empty()) {
        apply_default_path(chooser, save, *options.default_path);
    }
    // The handler is connected before the dialog is shown, so no response can come before the
    // Invocation is attached.
    connect_call(dialog, "response", G_CALLBACK(on_file_response), std::move(call));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void show_message_dialog(GtkWindow* parent, bool ask, const MessageDialogOptions& options,
                         const std::string& default_title, Invocation call) {
    GtkMessageType type = ask ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO;
    // An explicit kind overrides the default from ask, so a question of kind Warning shows a
    // warning icon but still has Cancel and OK.
    if (options.kind == MessageKind::Info) type = GTK_MESSAGE_INFO;
    if (options.kind == MessageKind::Warning) type = GTK_MESSAGE_WARNING;
    if (options.kind == MessageKind::Error) type = GTK_MESSAGE_ERROR;
    // The text is passed through "%s" so that percent signs in it are not read as format
    // directives.
    GtkWidget* dialog = gtk_message_dialog_new(
        parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
        GTK_BUTTONS_NONE, "%s", options.text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog),
                         options.title ? options.title->c_str() : default_title.c_str());
    if (ask) {
        gtk_dialog_add_button(GTK_DIALOG(dialog),
                              options.cancel_label ? options.cancel_label->c_str() : "_Cancel",
                              GTK_RESPONSE_CANCEL);
    }
    gtk_dialog_add_button(GTK_DIALOG(dialog), options.ok_label ? options.ok_label->c_str() : "_OK",
                          GTK_RESPONSE_OK);
    // OK is the default response, so pressing Enter chooses it.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    connect_call(dialog, "response", G_CALLBACK(on_message_response), std::move(call));
    gtk_widget_show(dialog);
}

void open_url(const std::string& url, Invocation call) {
    GdkDisplay* display = gdk_display_get_default();
    GdkAppLaunchContext* context = display ? gdk_display_get_app_launch_context(display) : nullptr;
    g_app_info_launch_default_for_uri_async(url.c_str(),
                                            context ? G_APP_LAUNCH_CONTEXT(context) : nullptr,
                                            nullptr, on_launched, new Invocation(std::move(call)));
    // Only this function's reference to the launch context is dropped once the launch has been
    // started.
    if (context) g_object_unref(context);
}

}  // namespace webshell
