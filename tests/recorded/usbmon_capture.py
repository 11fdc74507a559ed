"""Writes usbmon captures in pcapng, as tcpdump or Wireshark save them from
a usbmonN interface (link type 220, the memory-mapped usbmon header of 64
bytes before each packet's data), for transfers described in Python."""

import struct

LINKTYPE_USB_LINUX_MMAPPED = 220
EINPROGRESS = 115

CONTROL, INTERRUPT, BULK = 2, 1, 3


def _block(block_type, body):
    body += b'\0' * (-len(body) % 4)
    length = 12 + len(body)
    return struct.pack('<II', block_type, length) + body + struct.pack('<I', length)


def _packet(urb, kind, xfer_type, endpoint, device, setup, data, status, length, usec):
    """One usbmon record: 'S' for a submission, 'C' for its completion."""
    flag_setup = 0 if setup is not None else ord('-')
    flag_data = 0 if data else ord('<' if endpoint & 0x80 else '>')
    header = struct.pack('<QBBBBHbbqiiII8siiII', urb, ord(kind), xfer_type, endpoint,
                         device[1], device[0], flag_setup, flag_data, usec // 1000000,
                         usec % 1000000, status, length, len(data), setup or bytes(8), 0, 0,
                         0, 0)
    return header + data


class Capture:
    """The transfers of one device, (bus, address), in the order they happen."""

    def __init__(self, bus, address):
        self._device = (bus, address)
        self._records = []
        self._urb = 0
        self._usec = 1_700_000_000_000_000

    def _exchange(self, xfer_type, endpoint, setup, out_data, in_data, length, status=0):
        self._urb += 1
        out = bytes(out_data)
        self._records.append(_packet(self._urb, 'S', xfer_type, endpoint, self._device,
                                     setup, out, -EINPROGRESS, length, self._usec))
        self._usec += 1000
        got = bytes(in_data)
        done = len(got) if endpoint & 0x80 else len(out)
        self._records.append(_packet(self._urb, 'C', xfer_type, endpoint, self._device,
                                     None, got, status, 0 if status else done, self._usec))
        self._usec += 1000

    def control(self, request_type, request, value, index, length_or_data, answer=b''):
        """A control transfer: IN reads `answer` for a length, OUT sends data."""
        inward = request_type & 0x80
        length = length_or_data if inward else len(length_or_data)
        setup = struct.pack('<BBHHH', request_type, request, value, index, length)
        endpoint = 0x80 if inward else 0x00
        self._exchange(CONTROL, endpoint, setup, b'' if inward else length_or_data,
                       answer if inward else b'', length)

    def interrupt_in(self, endpoint, length, answer):
        self._exchange(INTERRUPT, endpoint, None, b'', answer, length)

    def bulk_in(self, endpoint, length, answer=b'', status=0):
        """A bulk IN transfer that reads `answer`, or ends with the negative errno `status`
        (-EPIPE: the endpoint stalled)."""
        self._exchange(BULK, endpoint, None, b'', answer, length, status)

    def bulk_out(self, endpoint, data):
        self._exchange(BULK, endpoint, None, data, b'', len(data))

    def pcapng(self):
        out = _block(0x0A0D0D0A, struct.pack('<IHHq', 0x1A2B3C4D, 1, 0, -1))
        out += _block(1, struct.pack('<HHI', LINKTYPE_USB_LINUX_MMAPPED, 0, 0))
        for record in self._records:
            usec = struct.unpack_from('<q', record, 16)[0] * 1000000 + \
                struct.unpack_from('<i', record, 24)[0]
            out += _block(6, struct.pack('<IIIII', 0, usec >> 32, usec & 0xffffffff,
                                         len(record), len(record)) + record)
        return out
