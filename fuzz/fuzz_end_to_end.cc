/*
 * vfs-host end to end over arbitrary inputs: a configuration and the commands
 * run on it, with quota faults armed while the file systems are created.
 *
 * The first byte chooses the run: bits 0-1 the fault armed at creation (0 and
 * 3 none, 1 out of RAM, 2 out of capabilities), bits 2-4 the allocation it
 * hits (1 to 8), bit 5 whether it stays armed from then on, bit 6 whether the
 * commands are the text of `-e` (split at ';' and line ends) or a script (one
 * command a line). The bytes up to the first NUL are the configuration text,
 * the rest are the commands.
 *
 * As vfs-host does, the configuration is checked for well-formedness and
 * loaded, its file systems are created through the plug-ins' factories, and
 * the commands run on a session until the first usage error. Nothing may
 * crash, and every refusal must say why: a Config_error or Load_error with a
 * text, a quota exception only where one was armed, a Usage_error with a
 * text. A run leaves nothing behind: with the handles closed and the file
 * systems destroyed, the heap is empty and no dispatcher is registered.
 */

#include <cstddef>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <hosted/log.h>
#include <orbeln/exception.h>

#include "base/configuration.h"
#include "base/usage_error.h"
#include "commands/command_words.h"
#include "commands/session.h"
#include "host_driver.h"
#include "plugins/host_env.h"
#include "plugins/mounts.h"
#include "plugins/shared_library.h"

namespace {

/* Longer inputs add nothing a shorter one cannot reach, and slow the run down. */
constexpr std::size_t LONGEST_INPUT = 4096;

struct Run {
    std::optional<Hosted::Fault> fault;
    unsigned nth;
    bool persistent;
    bool inline_commands;

    explicit Run(std::uint8_t flags)
        : nth(1 + (flags >> 2 & 7)), persistent(flags & 0x20), inline_commands(flags & 0x40) {
        if ((flags & 3) == 1)
            fault = Hosted::Fault::OUT_OF_RAM;
        else if ((flags & 3) == 2)
            fault = Hosted::Fault::OUT_OF_CAPS;
    }
};

/* The command lines of `text`, as vfs-host takes them from -e or from a script. */
std::vector<std::string> command_lines(std::string_view text, bool inline_commands) {
    std::vector<std::string> lines;
    if (inline_commands) {
        for (Command_text &command : split_commands(text))
            lines.push_back(std::move(command.text));
        return lines;
    }
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        lines.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

bool only_libusb(Configuration const &config) {
    for (Configuration::Plugin const &plugin : config.plugins())
        if (plugin.type != "libusb")
            return false;
    return true;
}

/* Creates the file systems in `mounts` with the run's fault armed; empty when that failed. */
void create(std::optional<Mounts> &mounts, Configuration const &config, Host_env &env,
            Run const &run) {
    if (run.fault)
        env.heap().fail_nth(run.nth, *run.fault, run.persistent);
    try {
        mounts.emplace(config, std::vector<std::string>{PLUGIN_DIR}, env, env.heap());
    } catch (Load_error const &e) {
        check(e.what()[0] != 0 && !only_libusb(config));
    } catch (Orbeln::Out_of_ram const &) {
        check(run.fault == Hosted::Fault::OUT_OF_RAM);
    } catch (Orbeln::Out_of_caps const &) {
        check(run.fault == Hosted::Fault::OUT_OF_CAPS);
    }
    env.heap().disarm();
    check(mounts || env.heap().bytes_outstanding() == 0);
}

/* Runs the lines until the first usage error, as vfs-host does. */
void run_commands(Session &session, std::vector<std::string> const &lines) {
    for (std::string const &line : lines) {
        try {
            std::vector<std::string> words = split_command_words(line);
            shorten_waits(words);
            session.execute(words, Place::SCRIPT);
        } catch (Usage_error const &e) {
            check(e.what()[0] != 0);
            return;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const *data, std::size_t size) {
    if (size == 0 || size > LONGEST_INPUT)
        return 0;
    Backend_control &backend = sim_backend();
    Run const run(data[0]);
    std::string_view const rest(reinterpret_cast<char const *>(data) + 1, size - 1);
    std::size_t const nul = rest.find('\0');
    std::string text(rest.substr(0, nul));
    std::string_view const commands =
        nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);

    xml_well_formedness_warning(text);
    std::optional<Configuration> config;
    try {
        config.emplace(std::move(text));
    } catch (Config_error const &e) {
        check(e.what()[0] != 0);
        return 0;
    }

    Hosted::Log_capture const quiet;
    Host_env env;
    {
        std::optional<Mounts> mounts;
        create(mounts, *config, env, run);
        check(mounts || run.fault || !only_libusb(*config));
        if (!mounts)
            return 0;
        std::size_t const mounted_bytes = env.heap().bytes_outstanding();
        {
            std::ostringstream out;
            Session session(env, *mounts, backend, out);
            run_commands(session, command_lines(commands, run.inline_commands));
            session.close_all();
            backend.handle_events();
            backend.shutdown();
        }
        env.heap().disarm();
        check(env.heap().bytes_outstanding() == mounted_bytes);
    }
    check(env.heap().bytes_outstanding() == 0 && env.heap().blocks_outstanding() == 0);
    check(env.entrypoint().managed() == 0);
    return 0;
}
