/*
 * Guards the web view through its WebKit signal handlers. Navigation is kept to the shell's own
 * address, new windows and permission requests are refused, and the context menu loses entries
 * that would leave the page. A load commit and a web-process crash both clear the listener table
 * that the bridge request code fills, since the new document has registered nothing. Automation
 * sessions get the product name and version and are pointed at the one existing view.
 */
#include "shell_impl.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

namespace webshell {

gboolean Shell::Impl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                       WebKitPolicyDecisionType type, gpointer data) {
    Impl* impl = static_cast<Impl*>(data);
    // Response decisions are left to WebKit's default handling; only navigation and new-window
    // actions are judged here.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // Only plain navigation actions to the shell's own address are allowed; a new-window action is
    // ignored even when it targets an own address.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && impl->is_own_uri(uri)) {
        webkit_policy_decision_use(decision);
    } else {
        impl->log(LogLevel::Info, fmt::format("blocked navigation to {}", uri ? uri : "(none)"));
        webkit_policy_decision_ignore(decision);
    }
    // TRUE tells WebKit that the decision was made here.
    return TRUE;
}

GtkWidget* Shell::Impl::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    // Returning no view makes WebKit open nothing for the request.
    return nullptr;  // no second window
}

void Shell::Impl::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // The commit is when the old document is replaced, so earlier load events such as a start or a
    // redirect leave the listeners alone.
    if (event != WEBKIT_LOAD_COMMITTED) return;
    // A new document starts without listeners.
    Impl* impl = static_cast<Impl*>(data);
    std::lock_guard lock(*impl->listen_mutex);
    impl->listened->clear();
}

void Shell::Impl::on_web_process_terminated(WebKitWebView*,
                                            WebKitWebProcessTerminationReason reason,
                                            gpointer data) {
    Impl* impl = static_cast<Impl*>(data);
    impl->log(LogLevel::Error, reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                                   ? "the web page ran out of memory"
                                   : "the web page process ended unexpectedly");
    // A crashed page's listeners ended with it, so the table is cleared and no events stay counted
    // for them.
    std::lock_guard lock(*impl->listen_mutex);
    impl->listened->clear();
}

gboolean Shell::Impl::on_permission_request(WebKitWebView*, WebKitPermissionRequest* request,
                                            gpointer) {
    // Every permission a page asks for is denied, and TRUE marks the request as handled.
    webkit_permission_request_deny(request);
    return TRUE;
}

// Keeps editing and copying entries; drops those that navigate, open or download.
gboolean Shell::Impl::on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                      WebKitHitTestResult*, gpointer) {
    static constexpr std::array<WebKitContextMenuAction, 16> dropped{
        WEBKIT_CONTEXT_MENU_ACTION_GO_BACK,
        WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD,
        WEBKIT_CONTEXT_MENU_ACTION_STOP,
        WEBKIT_CONTEXT_MENU_ACTION_RELOAD,
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK,
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW,
        WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK,
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW,
        WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK,
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW,
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW,
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW,
        WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK,
        WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK,
        WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD,
        WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT,
    };
    std::vector<WebKitContextMenuItem*> remove;
    bool useful = false;
    // Items are only collected during the walk and removed afterwards, so the list is not changed
    // while it is being read.
    for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
        auto* item = static_cast<WebKitContextMenuItem*>(l->data);
        const WebKitContextMenuAction action = webkit_context_menu_item_get_stock_action(item);
        if (std::ranges::find(dropped, action) != dropped.end()) {
            remove.push_back(item);
        } else if (!webkit_context_menu_item_is_separator(item)) {
            useful = true;
        }
    }
    // TRUE keeps WebKit from showing the menu at all; FALSE shows it with the dropped entries
    // removed.
    if (!useful) return TRUE;  // nothing left worth a menu
    for (WebKitContextMenuItem* item : remove) webkit_context_menu_remove(menu, item);
    return FALSE;
}

void Shell::Impl::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                        gpointer data) {
    Impl* impl = static_cast<Impl*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, impl->config.product_name.c_str());
    unsigned major = 0, minor = 0, micro = 0;
    // Parts that are missing stay zero: a version of 2.5 becomes 2.5.0, and one that does not
    // start with a number becomes 0.0.0.
    std::sscanf(impl->config.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, major, minor, micro);
    webkit_automation_session_set_application_info(session, info);
    // This function's reference is dropped once the info has been set on the session.
    webkit_application_info_unref(info);
    // Each view request from the session is answered with the existing view.
    g_signal_connect(session, "create-web-view", G_CALLBACK(&Impl::on_automation_create_view),
                     impl);
    impl->log(LogLevel::Info, "automation session started");
}

// The session drives the one window's view; it never gets a second one.
WebKitWebView* Shell::Impl::on_automation_create_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<Impl*>(data)->view;
}

}  // namespace webshell
