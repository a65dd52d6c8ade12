#include "shell_impl.hpp"

#include <fmt/format.h>

namespace webshell {

// One delivery at a time: the next waits until the page has run this one, so whatever
// arrives meanwhile (a burst of events while the page renders) goes in one script call.
// The completion always comes, also when the page goes away; should it not, a delivery
// counts as done after a while all the same, so nothing stalls. Order holds either way:
// the view runs scripts in the order it gets them.
struct Shell::Impl::Delivery {
    std::shared_ptr<Impl*> impl;
    std::uint64_t number;
};

void Shell::Impl::drain() {
    std::vector<std::string> messages = queue->take_all();
    if (messages.empty()) return;
    if (!view) {
        // Nowhere to go: drop the lot and leave the queue idle.
        while (queue->delivered()) queue->take_all();
        return;
    }
    const std::string script = delivery_script(receiver_name, delivery_key, messages);
    in_flight = ++deliveries;
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, &Impl::on_delivered,
                                        new Delivery{self, *in_flight});
    overdue_timer = g_timeout_add_full(G_PRIORITY_DEFAULT, delivery_overdue_ms,
                                       &Impl::on_delivery_overdue, new Delivery{self, *in_flight},
                                       [](gpointer p) { delete static_cast<Delivery*>(p); });
}

void Shell::Impl::delivery_done(std::uint64_t number) {
    if (in_flight != number) return;  // given up on earlier; a later one is in flight
    in_flight.reset();
    if (overdue_timer != 0) g_source_remove(overdue_timer);
    overdue_timer = 0;
    if (queue->delivered()) drain();
}

void Shell::Impl::on_delivered(GObject* source, GAsyncResult* result, gpointer data) {
    const std::unique_ptr<Delivery> delivery(static_cast<Delivery*>(data));
    GError* error = nullptr;
    if (JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error))
        g_object_unref(value);
    if (error) g_error_free(error);
    if (Impl* impl = *delivery->impl) impl->delivery_done(delivery->number);
}

gboolean Shell::Impl::on_delivery_overdue(gpointer data) {
    const auto* delivery = static_cast<Delivery*>(data);
    if (Impl* impl = *delivery->impl) {
        impl->overdue_timer = 0;  // this source ends now
        impl->delivery_done(delivery->number);
    }
    return G_SOURCE_REMOVE;
}

Invocation::Answer Shell::Impl::answer_to(ReplyAddress to) const {
    return [queue = queue, to = std::move(to)](bool ok, Json value) {
        queue->push(reply_message(to, ok, value));
    };
}

bool Shell::Impl::page_listens(std::string_view event) const {
    std::lock_guard lock(*listen_mutex);
    return listened->contains(std::string(event));
}

// Holds only the shared parts, so it works from any thread, even after the Impl is gone.
std::function<void(std::string_view, const Json&)> Shell::Impl::make_emitter() const {
    return [queue = queue, mutex = listen_mutex, listened = listened](std::string_view event,
                                                                      const Json& payload) {
        if (!valid_event_name(event)) return;
        {
            std::lock_guard lock(*mutex);
            if (!listened->contains(std::string(event))) return;
        }
        queue->push(event_message(event, payload));
    };
}

}  // namespace webshell
