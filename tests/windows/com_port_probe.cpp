// Opens a COM port the way Qt's serial port does on Windows (overlapped, 8N1, the event
// mask and timeouts), sends one line and waits for one line back: whether Wine drives the
// pseudo-terminal mapped to that port at all.
//   com_port_probe COM5 19200
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Prints the failed step with the Windows error code and returns 1, so main can end with `return
// fail(...)`.
int fail(const char* what)
{
    std::printf("FAIL %s: error %lu\n", what, GetLastError());
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::printf("usage: com_port_probe COMn baud\n");
        return 2;
    }
    // The "\\.\" device prefix is needed to open ports numbered COM10 and above; it also works for
    // lower numbers.
    const std::string device = std::string("\\\\.\\") + argv[1];
    // Share mode 0 opens the port exclusively. FILE_FLAG_OVERLAPPED means every read, write and
    // event wait below must carry an OVERLAPPED with its own event.
    HANDLE h = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return fail("CreateFile");
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    // The current state is read first so that any field not set below keeps the driver's value.
    if (!GetCommState(h, &dcb))
        return fail("GetCommState");
    dcb.BaudRate = static_cast<DWORD>(std::atoi(argv[2]));
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutX = dcb.fInX = FALSE;
    if (!SetCommState(h, &dcb))
        return fail("SetCommState");
    COMMTIMEOUTS timeouts{};
    // ReadIntervalTimeout of MAXDWORD with the other timeouts zero makes ReadFile return at once
    // with whatever is buffered, which may be nothing.
    timeouts.ReadIntervalTimeout = MAXDWORD;
    if (!SetCommTimeouts(h, &timeouts))
        return fail("SetCommTimeouts");
    // EV_RXCHAR makes WaitCommEvent complete when a character arrives, and the read follows only
    // then.
    if (!SetCommMask(h, EV_RXCHAR))
        return fail("SetCommMask");

    OVERLAPPED wo{};
    wo.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    const char line[] = "ping\r\n";
    DWORD n = 0;
    // sizeof line - 1 leaves out the terminating NUL, so six bytes are sent; the result must
    // report all six.
    if (!WriteFile(h, line, sizeof line - 1, nullptr, &wo) && GetLastError() != ERROR_IO_PENDING)
        return fail("WriteFile");
    if (!GetOverlappedResult(h, &wo, &n, TRUE) || n != sizeof line - 1)
        return fail("write result");

    std::string got;
    const DWORD until = GetTickCount() + 10000;
    // Reads are collected until a line feed arrives or the 10 s deadline passes; several reads may
    // be needed to gather one line.
    while (got.find('\n') == std::string::npos && GetTickCount() < until) {
        OVERLAPPED eo{};
        eo.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        DWORD mask = 0;
        if (!WaitCommEvent(h, &mask, &eo)) {
            if (GetLastError() != ERROR_IO_PENDING)
                return fail("WaitCommEvent");
            // Each wait for a character lasts at most 2 s. On timeout the pending wait is
            // cancelled and its event closed, and the loop tries again until the deadline.
            if (WaitForSingleObject(eo.hEvent, 2000) != WAIT_OBJECT_0) {
                CancelIo(h);
                CloseHandle(eo.hEvent);
                continue;
            }
        }
        CloseHandle(eo.hEvent);
        char buffer[256];
        OVERLAPPED ro{};
        ro.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        DWORD r = 0;
        if (!ReadFile(h, buffer, sizeof buffer, nullptr, &ro) && GetLastError() != ERROR_IO_PENDING)
            return fail("ReadFile");
        if (!GetOverlappedResult(h, &ro, &r, TRUE))
            return fail("read result");
        CloseHandle(ro.hEvent);
        // r may be 0 when the event fired but nothing was buffered; appending nothing is harmless.
        got.append(buffer, r);
    }
    CloseHandle(h);
    if (got.find('\n') == std::string::npos) {
        std::printf("FAIL no answer within 10 s (got %zu bytes)\n", got.size());
        return 1;
    }
    std::printf("OK %s answered: %s", argv[1], got.c_str());
    return 0;
}
