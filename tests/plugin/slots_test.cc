#include <type_traits>

#include <gtest/gtest.h>

#include <orbeln/entrypoint.h>
#include <plugin/libusb_factory.h>
#include <plugin/libusb_file_system.h>
#include <signal/signal_handler.h>
#include <vtable_slot.h>

/*
 * The host calls the plug-in's operations by their slot in the virtual
 * table: the libusb file system, its handle, the factory and the signal
 * handler keep the slots of the interfaces they implement.
 */

TEST(Slots, libusb_file_system) {
    using L = Libusb_file_system;
    Slot_case const cases[]{
        {"open", slot(&L::open), 4},
        {"type", slot(&L::type), 17},
        {"inherited opendir", slot(&L::opendir), 5},
        {"inherited stat", slot(&L::stat), 10},
        {"inherited watch", slot(&L::watch), 8},
        {"inherited apply_config", slot(&L::apply_config), 16},
        {"inherited complete_read", slot(&L::complete_read), 18},
        {"inherited complete_sync", slot(&L::complete_sync), 24},
    };
    check_slots(cases);
}

/* The host's `close` runs the handle's destructor: nothing may throw out of it. */
static_assert(std::is_nothrow_destructible_v<Libusb_file_system::Libusb_vfs_handle>);

TEST(Slots, libusb_handle_and_factory) {
    check_single_file_handle_slots<Libusb_file_system::Libusb_vfs_handle>();
    Slot_case const cases[]{{"factory create", slot(&Libusb_factory::create), 2}};
    check_slots(cases);
}

TEST(Slots, signal_handlers_dispatch_after_the_destructor) {
    using Handler =
        Orbeln::Io_signal_handler<Libusb_file_system::Libusb_vfs_handle, Orbeln::Entrypoint>;
    using Plain = Orbeln::Signal_handler<Libusb_file_system::Libusb_vfs_handle, Orbeln::Entrypoint>;
    Slot_case const cases[]{
        {"dispatcher base", slot(&Orbeln::Signal_dispatcher_base::dispatch), 2},
        {"signal handler", slot(&Plain::dispatch), 2},
        {"I/O signal handler", slot(&Handler::dispatch), 2},
    };
    check_slots(cases);
}
