#pragma once

#include <orbeln/capability.h>
#include <orbeln/entrypoint.h>
#include <orbeln/signal_context.h>
#include <signal/signal_dispatcher_base.h>

namespace Orbeln {

/*
 * Binds one member function of one object to signal delivery at an
 * entrypoint. Constructing the handler registers it at the entrypoint
 * (`manage`) and keeps the capability that comes back; every delivery calls
 * the member function once, whatever count the entrypoint merged into it;
 * destroying the handler withdraws the registration (`dissolve`) and drops
 * the handler's reference on the capability.
 *
 * Lifetime: the entrypoint and the target must outlive the handler; in this
 * system the handler is a member of its target. Copies of the capability
 * handed out through the conversion are references of their own and may
 * outlive the handler; once `dissolve` has returned, raising through them
 * reaches nothing.
 *
 * If `manage` throws, the handler is not constructed: no capability is
 * retained, `dissolve` is never called, and the exception passes on.
 *
 * Construct and destroy a handler on the entrypoint's thread, between two
 * dispatches: registration precedes the recording of target and member.
 */
template <typename T, typename EP = Entrypoint>
class Signal_handler : public Signal_dispatcher_base {
public:
    using Member = void (T::*)();

    /* The level is DISPATCH_PLAIN (the base's initial value) while `manage` runs. */
    Signal_handler(EP &ep, T &obj, Member member)
        : _cap(ep.manage(*this)), _ep(ep), _obj(obj), _member(member) {}

    /* An exception raised in here terminates the component (destructors are noexcept). */
    ~Signal_handler() override {
        _ep.dissolve(*this);
        /* Drops the reference and nulls it, so the member's destructor does nothing. */
        _cap._dec();
    }

    Signal_handler(Signal_handler const &) = delete;
    Signal_handler &operator=(Signal_handler const &) = delete;

    /* A further reference on the handler's capability, released by its holder. */
    operator Capability<Signal_context>() const { return _cap; }

    /* Signal_dispatcher_base */
    void dispatch(unsigned) override { (_obj.*_member)(); }

private:
    Capability<Signal_context> _cap;
    EP &_ep;
    T &_obj;
    Member const _member;
};

/*
 * A signal handler at the I/O dispatch level. The level is raised only after
 * the registration has returned, so `manage` still sees DISPATCH_PLAIN.
 */
template <typename T, typename EP = Entrypoint>
class Io_signal_handler : public Signal_handler<T, EP> {
public:
    Io_signal_handler(EP &ep, T &obj, typename Signal_handler<T, EP>::Member member)
        : Signal_handler<T, EP>(ep, obj, member) {
        this->_level = Signal_dispatcher_base::DISPATCH_IO;
    }
};

} // namespace Orbeln
