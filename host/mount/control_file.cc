#include "control_file.h"

#include <cerrno>
#include <charconv>

namespace {

std::vector<std::string_view> words_of(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r'))
            ++i;
        std::size_t const start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r')
            ++i;
        if (i > start)
            words.push_back(line.substr(start, i - start));
    }
    return words;
}

std::optional<Control_command> command_of(std::vector<std::string_view> const &w) {
    using Word = Control_command::Word;
    if (w.size() == 1 && w[0] == "usb-event")
        return Control_command{Word::USB_EVENT};
    if (w.size() == 1 && w[0] == "handle-events")
        return Control_command{Word::HANDLE_EVENTS};
    if (w.size() != 3 || w[0] != "fail-alloc" || (w[2] != "ram" && w[2] != "caps"))
        return std::nullopt;
    unsigned n = 0;
    auto const [end, error] = std::from_chars(w[1].data(), w[1].data() + w[1].size(), n);
    if (error != std::errc() || end != w[1].data() + w[1].size() || n == 0)
        return std::nullopt;
    return Control_command{Word::FAIL_ALLOC, n,
                           w[2] == "ram" ? Hosted::Fault::OUT_OF_RAM : Hosted::Fault::OUT_OF_CAPS};
}

} // namespace

std::optional<std::vector<Control_command>> parse_control(std::string_view text) {
    std::vector<Control_command> commands;
    while (!text.empty()) {
        std::size_t const end = text.find('\n');
        std::string_view const line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        std::vector<std::string_view> const words = words_of(line);
        if (words.empty())
            continue;
        std::optional<Control_command> const c = command_of(words);
        if (!c)
            return std::nullopt;
        commands.push_back(*c);
    }
    return commands;
}

int run_control(std::string_view text, Backend_control &backend, Hosted::Heap &heap) {
    std::optional<std::vector<Control_command>> const commands = parse_control(text);
    if (!commands)
        return EINVAL;
    for (Control_command const &c : *commands) {
        switch (c.word) {
        case Control_command::Word::USB_EVENT:
            if (!backend.raise_io_event())
                return ENXIO;
            break;
        case Control_command::Word::HANDLE_EVENTS:
            backend.handle_events();
            break;
        case Control_command::Word::FAIL_ALLOC:
            heap.fail_nth(c.count, c.fault);
            break;
        }
    }
    return 0;
}
