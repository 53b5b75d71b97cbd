#include "plugin/MessageBox.h"

#include <iostream>

namespace {
MessageBoxHandler& handler() {
    static MessageBoxHandler h;
    return h;
}
} // namespace

void set_message_box_handler(MessageBoxHandler h) { handler() = std::move(h); }

MessageAnswer show_message_box(std::string_view text, std::string_view caption, MessageButtons buttons) {
    if (handler()) return handler()(text, caption, buttons);
    std::cerr << caption << ": " << text << std::endl;
    return MessageAnswer::OK;
}
