#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

/*
 * A program run as a child of the test, in the test's environment (so
 * under the same preload and testbed), with its standard input empty or a
 * pipe from the test, and its standard output and error read by the test
 * through pipes.
 *
 * The object owns the child: if it is still running when the object goes,
 * it is killed and reaped. The limits below only bound how long the test
 * waits for a child that hangs; they are not measured.
 */
class Child_process {
public:
    /* Starts `program` with `args` (without argv[0]). Throws std::system_error. */
    Child_process(std::string const &program, std::vector<std::string> const &args);

    /*
     * The same, with `input` in a pipe to its standard input that stays open
     * until `end_input` or `finish`: a child that reads it to its end cannot
     * end before the test lets it.
     */
    Child_process(std::string const &program, std::vector<std::string> const &args,
                  std::string const &input);
    ~Child_process();

    Child_process(Child_process const &) = delete;
    Child_process &operator=(Child_process const &) = delete;

    /* Reads the child's output until its standard error holds `text`; false if `limit` passes
     * or the child closes its standard error first. */
    bool await_stderr(std::string_view text, std::chrono::milliseconds limit);

    /* The same for its standard output. */
    bool await_stdout(std::string_view text, std::chrono::milliseconds limit);

    /* Closes the pipe to the child's standard input, if it has one. */
    void end_input();

    /* Sends `signal` to the child. */
    void signal(int signal);

    struct Outcome {
        bool exited; /* false: killed by a signal, or by us after the limit */
        int status;  /* exit status when `exited`, else the signal number */
        std::string out;
        std::string err;
    };

    /* What the child wrote to its standard error and output so far. */
    std::string const &err() const { return _err; }
    std::string const &out() const { return _out; }

    /*
     * Ends its input, reads both streams to their end and reaps the child;
     * kills it first if `limit` passes.
     */
    Outcome finish(std::chrono::milliseconds limit);

private:
    void _start(std::string const &program, std::vector<std::string> const &args,
                std::string const *input);

    /* Reads what is there, waiting at most `wait`; false once both streams ended. */
    bool _read_some(std::chrono::milliseconds wait);
    bool _await(std::string const &stream, int const &fd, std::string_view text,
                std::chrono::milliseconds limit);
    Outcome _reap();

    pid_t _pid = -1;
    int _out_fd = -1;
    int _err_fd = -1;
    int _in_fd = -1;
    std::string _out;
    std::string _err;
};
