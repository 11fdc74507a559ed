#pragma once

#include <streambuf>

/*
 * The buffer of std::cout while it lives: writes to standard output that
 * remember why the first failed write failed, so that vfs-host can end with
 * an error, as coreutils do, instead of losing output unseen. What a failed
 * write held is dropped.
 */
class Checked_stdout : public std::streambuf {
public:
    Checked_stdout();
    ~Checked_stdout() override;

    Checked_stdout(Checked_stdout const &) = delete;
    Checked_stdout &operator=(Checked_stdout const &) = delete;

    /* Writes what is buffered; then 0, or the errno of the first write that failed. */
    int finish();

protected:
    int_type overflow(int_type c) override;
    int sync() override;

private:
    /* Writes the buffer out and empties it; false when the write failed. */
    bool _write_out();

    char _buffer[8192];
    int _error = 0;
    std::streambuf *_previous;
};
