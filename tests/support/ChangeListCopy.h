// The library's change lists copied into plain values, so that a test can look at them
// after they have been confirmed (and freed), and compare them.
#pragma once

#include "MailTestSupport.h"
#include "agentqx_abi.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QSet>
#include <QtGlobal>

namespace mailtest {

struct ListedGroup {
    char Type = 0;
    int Count = 0;
    QList<QPair<uint32_t, uint32_t>> Entries;  // id, flags
};

struct ListedBox {
    QByteArray Name;
    QByteArray Number;
    int32_t Status = 0;
    QList<ListedGroup> Groups;
    const ListedGroup* Find(char type) const
    {
        for (const ListedGroup& g : Groups)
            if (g.Type == type)
                return &g;
        return nullptr;
    }
};

inline ListedBox CopyRecord(const agentqx::MailboxRecord* r)
{
    ListedBox box;
    box.Name = QByteArray(r->Name, static_cast<int>(qstrnlen(r->Name, sizeof r->Name)));
    box.Number = QByteArray(r->Number, static_cast<int>(qstrnlen(r->Number, sizeof r->Number)));
    box.Status = r->Status;
    for (const agentqx::MessageGroup* g = r->FirstGroup; g; g = g->Next) {
        ListedGroup group;
        group.Type = g->Type;
        group.Count = g->Count;
        for (const agentqx::MessageEntry* e = g->FirstEntry; e; e = e->Next)
            group.Entries.append({e->Id, e->Flags});
        box.Groups.append(group);
    }
    return box;
}

inline QList<ListedBox> CopyList(const agentqx::MailboxRecord* head)
{
    QList<ListedBox> out;
    for (const agentqx::MailboxRecord* r = head; r; r = r->Next)
        out.append(CopyRecord(r));
    return out;
}

// The identifiers of a group's entries with the given flags (0 new, FlagRemoved removed).
inline QSet<uint32_t> Ids(const ListedGroup* g, uint32_t flags)
{
    QSet<uint32_t> ids;
    if (g)
        for (const auto& [id, f] : g->Entries)
            if (f == flags)
                ids.insert(id);
    return ids;
}

// Reads the change list in this mode through the loaded library and copies it, then
// confirms it when asked; an empty list, with a warning, when the read fails.
inline QList<ListedBox> ReadList(Agentqx& lib, int32_t mode, bool confirm = true)
{
    agentqx::ReadRequest request{};
    request.Mode = mode;
    agentqx::MailboxRecord* head = nullptr;
    const int32_t rc = lib.Read(&head, &request);
    if (rc != 0) {
        qWarning("read failed: %d", rc);
        return {};
    }
    QList<ListedBox> boxes = CopyList(head);
    if (confirm) {
        agentqx::MailboxRecord* copy = head;
        if (lib.ConfirmAll(&copy) != 0)
            qWarning("confirmation failed");
    }
    return boxes;
}

}  // namespace mailtest
