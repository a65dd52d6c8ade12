#include "kx40b_factory/backend.hpp"

#include <fmt/format.h>
#include <exception>

namespace kx40b::factory {

Backend::Backend(Host& host, std::shared_ptr<TesterConnection> connection, BackendDeps deps)
    : host_(host),
      connection_(std::move(connection)),
      deps_(std::move(deps)),
      context_{*connection_, deps_} {}

Backend::Backend(Host& host, BackendDeps deps)
    : Backend(host, std::make_shared<TesterConnection>(host), std::move(deps)) {}

bool Backend::invoke(std::string_view name, const Json& args, const Responder& reply) {
    // The row outlives the call, and with it the name the task refers to.
    const Command* command = find_command(name);
    if (command == nullptr) return false;
    if (command->runs == Runs::AtOnce) {
        run_command(*command, context_, args, reply);
        return true;
    }
    host_.spawn([this, command, args, reply]() {
        try {
            run_command(*command, context_, args, reply);
        } catch (const std::exception& e) {
            reply.reject(fmt::format("command task failed: {}", e.what()));
        } catch (...) {
            reply.reject(std::string("command task failed: unknown error"));
        }
        // Every call gets an answer, even from a body that forgot to give one.
        reply.reject(fmt::format("command {} ended without a reply", command->name));
    });
    return true;
}

void Backend::window_destroyed() {
    connection_->shut();
}

}  // namespace kx40b::factory
