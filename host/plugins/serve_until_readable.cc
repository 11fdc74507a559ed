#include "plugins/serve_until_readable.h"

namespace {

/* Notes that the descriptor it watches is readable, for the time it lives. */
class Readable : public Hosted::Fd_handler {
public:
    Readable(Hosted::Entrypoint &ep, int fd) : _ep(ep), _fd(fd) { _ep.watch_fd(_fd, *this); }
    ~Readable() override { _ep.unwatch_fd(_fd); }

    Readable(Readable const &) = delete;
    Readable &operator=(Readable const &) = delete;

    void handle_fd() override { ready = true; }

    bool ready = false;

private:
    Hosted::Entrypoint &_ep;
    int _fd;
};

} // namespace

void serve_until_readable(Hosted::Entrypoint &ep, int fd) {
    Readable readable(ep, fd);
    while (!readable.ready)
        ep.wait_and_dispatch(std::chrono::milliseconds(-1));
}
