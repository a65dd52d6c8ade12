/*
 * Builds the single window and its web view in steps. The web context comes first, with its data
 * store and the custom scheme. Then come the content manager, which carries the bridge handler and
 * the injected script, then the settings, the view with its signal handlers, and finally the GTK
 * window around the view. The handler connection and the injected script share handler_name, and
 * the script also gets the token, receiver_name and delivery_key, so the page side and
 * on_script_message use the same channel. Each object made here is unreferenced once it has been
 * handed to its owner.
 */
#include "shell_impl.hpp"

#include <string>

namespace webshell {

void Shell::Impl::build_window() {
    WebKitWebsiteDataManager* data_manager = nullptr;
    // With no data directory, storage lives only in memory for this run; otherwise data sits in
    // the directory and the cache in its cache subdirectory, for example /x and /x/cache.
    if (config.data_dir.empty()) {
        data_manager = webkit_website_data_manager_new_ephemeral();
    } else {
        const std::string data_dir = config.data_dir.string();
        const std::string cache_dir = (config.data_dir / "cache").string();
        data_manager =
            webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                            "base-cache-directory", cache_dir.c_str(), nullptr);
    }
    context = webkit_web_context_new_with_website_data_manager(data_manager);
    // This function's reference is dropped; the context was built with the manager.
    g_object_unref(data_manager);
    // One page of our own: no back-forward cache, little memory cache.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // Requests for the shell's own scheme are answered by on_scheme_request, with this Impl as its
    // data.
    webkit_web_context_register_uri_scheme(context, config.scheme.c_str(), &Impl::on_scheme_request,
                                           this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Marking the scheme secure and CORS-enabled lets pages served from it use the features and
    // cross-origin fetches that WebKit limits to secure origins.
    webkit_security_manager_register_uri_scheme_as_secure(security, config.scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, config.scheme.c_str());
    if (config.automation) {
        // Automation is allowed only when configured, and the view below is marked as controlled
        // by automation to match.
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(&Impl::on_automation_started),
                         this);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string signal = "script-message-received::" + handler_name;
    // The signal detail makes on_script_message receive only the messages posted to handler_name.
    g_signal_connect(content, signal.c_str(), G_CALLBACK(&Impl::on_script_message), this);
    webkit_user_content_manager_register_script_message_handler(content, handler_name.c_str());
    const std::string source = bridge_script(token, handler_name, receiver_name, delivery_key);
    // The script goes into the top frame only, at document start, and only on addresses that begin
    // with page_prefix. The bridge therefore exists before any page script runs, and never on
    // foreign pages.
    const std::string pattern = page_prefix + "*";
    const char* allow[] = {pattern.c_str(), nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    WebKitSettings* settings = webkit_settings_new();
    // Page scripts cannot open windows, and the developer tools are off.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    if (!config.accelerated_compositing) {
        // GPU compositing is turned off only when the configuration asks for it.
        webkit_settings_set_hardware_acceleration_policy(settings,
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }

    view = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, "settings",
        settings, "is-controlled-by-automation", config.automation ? TRUE : FALSE, nullptr));
    g_object_unref(content);
    g_object_unref(settings);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), this);
    g_signal_connect(view, "create", G_CALLBACK(&Impl::on_create), this);
    g_signal_connect(view, "close", G_CALLBACK(&Impl::on_view_close), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(&Impl::on_load_changed), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(&Impl::on_web_process_terminated),
                     this);
    g_signal_connect(view, "permission-request", G_CALLBACK(&Impl::on_permission_request), this);
    g_signal_connect(view, "context-menu", G_CALLBACK(&Impl::on_context_menu), this);

    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    const WindowConfig& w = config.window;
    gtk_window_set_title(GTK_WINDOW(window), w.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), w.width, w.height);
    // A minimum size is set only when at least one bound is positive; the other bound then stays
    // at zero.
    if (w.min_width > 0 || w.min_height > 0) {
        GdkGeometry hints{};
        hints.min_width = w.min_width;
        hints.min_height = w.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (!w.icon_rgba.empty()) {
        GBytes* pixels = g_bytes_new(w.icon_rgba.data(), w.icon_rgba.size());
        // The icon bytes are RGBA with 8 bits per channel, so each row is width × 4 bytes: a 32 by
        // 32 icon has 128-byte rows and 4096 bytes in all.
        GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8,
                                                    w.icon_width, w.icon_height, w.icon_width * 4);
        gtk_window_set_icon(GTK_WINDOW(window), icon);
        g_object_unref(icon);
        g_bytes_unref(pixels);
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    // Closing the window runs on_delete_event first; on_destroy runs when the window is torn down.
    g_signal_connect(window, "delete-event", G_CALLBACK(&Impl::on_delete_event), this);
    g_signal_connect(window, "destroy", G_CALLBACK(&Impl::on_destroy), this);
    gtk_widget_show_all(window);
    // Focus goes to the view so that keys reach the page at once.
    gtk_widget_grab_focus(GTK_WIDGET(view));
}

}  // namespace webshell
