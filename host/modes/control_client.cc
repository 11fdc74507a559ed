#include "modes/control_client.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <poll.h>
#include <set>
#include <sstream>
#include <string_view>
#include <unistd.h>

#include "base/write_all.h"
#include "commands/command_words.h"

namespace {

/* What the conversation printed so far and has not been read: all of it. */
std::string read_pending(int fd) {
    std::string text;
    char buffer[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN))
            return text;
        ssize_t const n = ::read(fd, buffer, sizeof(buffer));
        if (n <= 0)
            return text;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

/*
 * Whether a line a USB command printed says that it failed, as the USB
 * commands count failures; `cancelled` holds the transfers this
 * conversation asked to cancel.
 */
bool usb_failure(std::string_view line, std::set<std::string> const &cancelled) {
    if (line.starts_with("usb-") && line.find(": ") != std::string_view::npos)
        return true;
    if (line.starts_with("timeout, "))
        return true;
    std::size_t const complete = line.find(" complete status=");
    if (!line.starts_with('t') || complete == std::string_view::npos)
        return false;
    std::string_view const status =
        line.substr(complete + 17, line.find(' ', complete + 17) - (complete + 17));
    return status != "COMPLETED" &&
           !(status == "CANCELLED" && cancelled.count(std::string(line.substr(0, complete))));
}

/* The transfers a line asks to cancel: each `usb-cancel tN` among its commands. */
void note_cancels(std::string const &line, std::set<std::string> &cancelled) {
    try {
        for (Command_text const &c : split_commands(line)) {
            std::vector<std::string> const words = split_command_words(c.text);
            if (words.size() == 2 && words[0] == "usb-cancel")
                cancelled.insert(words[1]);
        }
    } catch (...) {
        /* A malformed line is refused by the mount; it cancels nothing. */
    }
}

} // namespace

int run_control_client(std::string const &mount_point, std::vector<std::string> const &lines,
                       std::ostream &out, std::ostream &err) {
    std::string const path = mount_point + "/.control";
    int const fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        err << "vfs-host: control: cannot open " << path << ": " << std::strerror(errno)
            << std::endl;
        return 1;
    }
    struct Closing {
        int fd;
        ~Closing() { ::close(fd); }
    } const closing{fd};
    int status = 0;
    std::set<std::string> cancelled;
    auto send = [&](std::string const &line) {
        note_cancels(line, cancelled);
        int const error = write_all(fd, line + '\n');
        std::string const reply = read_pending(fd);
        bool const refused = error == EINVAL || error == ENXIO;
        std::istringstream printed(reply);
        for (std::string l; std::getline(printed, l);) {
            /* A refused line's reason is what the conversation reads after what it printed. */
            if (refused && l.starts_with("refused \"")) {
                err << "vfs-host: control: " << l << std::endl;
                status = 1;
                continue;
            }
            out << l << '\n';
            if (usb_failure(l, cancelled))
                status = 1;
        }
        out.flush();
        if (refused)
            return;
        if (error) {
            err << "vfs-host: control: cannot write " << path << ": " << std::strerror(error)
                << std::endl;
            status = 1;
        }
    };
    if (!lines.empty()) {
        for (std::string const &line : lines)
            send(line);
        return status;
    }
    for (std::string line; std::getline(std::cin, line);)
        send(line);
    return status;
}
