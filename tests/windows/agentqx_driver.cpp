// Drives agentqx.dll the way the agent does, through the entry points bound by name from the
// program's own folder: initialise from a configuration file, mail one message, read every
// mailbox in full and confirm, wait for the spool to empty, end. Each step prints one line
// that the test on the Linux side reads.
//   agentqx_driver CONFIG ADDRESS
#include "agentqx_abi.h"

#include <windows.h>

#include <cstdio>
#include <string>

using namespace agentqx;

namespace {

template <typename Fn>
Fn bind(HMODULE library, const char* name)
{
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(library, name)));
}

std::string besideProgram(const char* name)
{
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string dir(path, n);
    return dir.substr(0, dir.find_last_of("\\/") + 1) + name;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::printf("usage: agentqx_driver CONFIG ADDRESS\n");
        return 2;
    }
    HMODULE library = LoadLibraryA(besideProgram("agentqx.dll").c_str());
    if (!library) {
        std::printf("load failed: %lu\n", GetLastError());
        return 1;
    }
    const auto init = bind<InicializaceQXKomunikaceFn>(library, "InicializaceQXKomunikace");
    const auto send = bind<PosliStavovouZpravuFn>(library, "PosliStavovouZpravu");
    const auto readAll = bind<NactiZmenyVeSchrankachFn>(library, "NactiZmenyVeSchrankach");
    const auto confirm = bind<PotvrdPreneseniZmenVeSchrankachFn>(library, "PotvrdPreneseniZmenVeSchrankach");
    const auto figures = bind<StavOdchoziFrontyFn>(library, "StavOdchoziFronty");
    const auto done = bind<DeInicializaceQXKomunikaceFn>(library, "DeInicializaceQXKomunikace");
    if (!init || !send || !readAll || !confirm || !figures || !done) {
        std::printf("entry point missing\n");
        return 1;
    }
    std::printf("init %d\n", static_cast<int>(init(argv[1], "", ".", "")));
    // Subject and text in Windows-1250, as the agent passes them: "Poplach č. 5" / "Linka 21 nereaguje".
    std::printf("send %d\n", static_cast<int>(send(argv[2], 'I', "TRAP Poplach \xE8. 5", "Linka 21 nereaguje", 0)));

    MailboxRecord* head = nullptr;
    ReadRequest request{};
    request.Mode = ModeAll;
    std::printf("read %d\n", static_cast<int>(readAll(&head, &request)));
    for (MailboxRecord* m = head; m; m = m->Next) {
        for (MessageGroup* g = m->FirstGroup; g; g = g->Next)
            std::printf("mailbox %s line %s type %c count %u\n", m->Name, m->Number, g->Type, g->Count);
    }
    std::printf("confirm %d\n", static_cast<int>(confirm(&head)));

    SpoolFigures f{};
    f.Size = sizeof f;
    const DWORD until = GetTickCount() + 30000;
    do {
        Sleep(100);
        figures(&f);
    } while (f.Waiting > 0 && GetTickCount() < until);
    std::printf("spool waiting %u failed %u\n", f.Waiting, f.Failed);
    std::printf("done %d\n", static_cast<int>(done()));
    std::fflush(stdout);
    return 0;
}
