/*
 * open_clients PATH COUNT: COUNT threads open PATH read-only at the same
 * moment and close what they got; each `{}` in PATH is the client's number
 * (0 to COUNT - 1), so each opens a file of its own. Prints one line per outcome, `opened N`
 * or `ERRNO-TEXT N`, and exits 0 once every open has ended. The mount tests'
 * client for many concurrent opens, which one interpreter cannot start fast
 * enough.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <pthread.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct Client {
    std::string path;
    pthread_barrier_t *together;
    int error = 0;
};

void *run(void *argument) {
    auto &client = *static_cast<Client *>(argument);
    pthread_barrier_wait(client.together);
    int const fd = open(client.path.c_str(), O_RDONLY);
    if (fd < 0)
        client.error = errno;
    else
        close(fd);
    return nullptr;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: open_clients PATH COUNT\n");
        return 2;
    }
    unsigned const count = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
    pthread_barrier_t together;
    pthread_barrier_init(&together, nullptr, count + 1);
    pthread_attr_t small_stack;
    pthread_attr_init(&small_stack);
    pthread_attr_setstacksize(&small_stack, 64 * 1024);

    std::vector<Client> clients(count, Client{argv[1], &together});
    for (unsigned i = 0; i < count; ++i)
        for (std::size_t at; (at = clients[i].path.find("{}")) != std::string::npos;)
            clients[i].path.replace(at, 2, std::to_string(i));
    std::vector<pthread_t> threads(count);
    /*
     * A machine short of tasks refuses a thread for a while (EAGAIN): the
     * creation is tried again every 10 ms, for up to 30 s in all.
     */
    unsigned refusals = 0;
    for (unsigned i = 0; i < count; ++i) {
        int e;
        while ((e = pthread_create(&threads[i], &small_stack, run, &clients[i])) == EAGAIN &&
               refusals < 3000) {
            ++refusals;
            usleep(10 * 1000);
        }
        if (e) {
            std::fprintf(stderr, "open_clients: thread %u: %s\n", i, std::strerror(e));
            std::_Exit(1);
        }
    }
    pthread_barrier_wait(&together);
    std::map<std::string, unsigned> outcomes;
    for (unsigned i = 0; i < count; ++i) {
        pthread_join(threads[i], nullptr);
        ++outcomes[clients[i].error ? std::strerror(clients[i].error) : "opened"];
    }
    for (auto const &[outcome, n] : outcomes)
        std::printf("%s %u\n", outcome.c_str(), n);
    return 0;
}
