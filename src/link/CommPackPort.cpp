#include "link/CommPack.h"

namespace orvex {

void TCommPack::Flush()
{
    if (!Connected())
        return;
    // The agent may close the port right after; give the last frame up to a second to leave.
    Port->Drain(1000);
}

int TCommPack::BytesWaiting() const
{
    return Connected() ? static_cast<int>(Port->BytesAvailable()) : 0;
}

}  // namespace orvex
