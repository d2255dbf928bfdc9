#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "bridge_script.hpp"

namespace quenfold::webshell::detail {

// Injected at document start into the top frame of every page. It keeps its own reference to
// the message handler so later page code cannot swap it, and it unwraps the native envelope
// so a rejection is always the plain text. The token (a JSON literal put in place of
// __QUENFOLD_TOKEN__) lives only in this closure: a frame that posts to the handler itself
// cannot know it, so only the top frame's bridge is heard.
const char* const k_bridge_script = R"JS((function () {
  'use strict';
  if (window.__QUENFOLD__) { return; }
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.__quenfoldIpc;
  if (!channel) { return; }
  var post = channel.postMessage.bind(channel);
  var token = __QUENFOLD_TOKEN__;
  var listeners = new Map();
  var nextId = 1;
  function text(error) {
    if (typeof error === 'string') { return error; }
    if (error && typeof error.message === 'string') { return error.message; }
    return String(error);
  }
  function invoke(command, args) {
    var message;
    try {
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
        var bytes = args instanceof ArrayBuffer ? new Uint8Array(args)
          : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
        message = JSON.stringify({ cmd: String(command), raw: Array.from(bytes), token: token });
      } else {
        message = JSON.stringify({ cmd: String(command), args: args === undefined ? {} : args,
                                   token: token });
      }
    } catch (error) {
      return Promise.reject(text(error));
    }
    return post(message).then(function (reply) {
      var envelope = JSON.parse(reply);
      if (envelope.ok) { return envelope.value; }
      throw envelope.error;
    }, function (error) { throw text(error); });
  }
  function listen(event, callback) {
    var name = String(event);
    var id = nextId++;
    if (!listeners.has(name)) { listeners.set(name, new Map()); }
    listeners.get(name).set(id, callback);
    return Promise.resolve(function () {
      var set = listeners.get(name);
      if (set) { set.delete(id); }
    });
  }
  function emit(event, payload) {
    var set = listeners.get(event);
    if (!set) { return; }
    Array.from(set.values()).forEach(function (callback) {
      try { callback({ event: event, payload: payload }); } catch (error) { console.error(error); }
    });
  }
  function onDragDropEvent(callback) {
    return listen('quenfold://drag-drop', callback);
  }
  Object.defineProperty(window, '__QUENFOLD__', {
    value: Object.freeze({ invoke: invoke, listen: listen, onDragDropEvent: onDragDropEvent,
                           _emit: emit }),
    enumerable: false, configurable: false, writable: false
  });
})();
)JS";

std::string json_literal(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string bridge_script(const std::string& token) {
    std::string script = k_bridge_script;
    const std::string placeholder = "__QUENFOLD_TOKEN__";
    script.replace(script.find(placeholder), placeholder.size(), json_literal(token));
    return script;
}

std::string random_token() {
    std::array<unsigned char, 24> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error("no random bytes for the page bridge");
        }
        filled += static_cast<std::size_t>(got);
    }
    std::string out;
    for (unsigned char b : bytes) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", b);
        out += hex;
    }
    return out;
}

} // namespace quenfold::webshell::detail
