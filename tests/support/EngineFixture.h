// An engine started on a pseudo-terminal with a controlled clock; the test plays the
// exchange on the master end and drives the tick by hand.
#pragma once

#include "Bytes.h"
#include "PtyPair.h"
#include "app/StandardPorts.h"
#include "engine/Engine.h"
#include "gateway/TcpGateway.h"
#include "mail/Mail602.h"

#include <QList>
#include <QStringList>
#include <QTcpSocket>
#include <functional>
#include <QTemporaryDir>
#include <memory>

namespace orvex::test {

// Records the operator questions and answers Yes or No as told.
class RecordingPrompt : public OperatorPrompt {
public:
    void MissingConfig(const QString& text, const QString& caption) override { Asked << caption + "|" + text; }
    void NonFunctionalVersion(const QString& text, const QString& caption) override { Asked << caption + "|" + text; }
    bool DifferentVersion(const QString& text, const QString& caption) override
    {
        Asked << caption + "|" + text;
        return AnswerYes;
    }
    QStringList Asked;
    bool AnswerYes = true;
};

class EngineFixture {
public:
    // The test Agent.ini has [Set] Port on the pty, IPPort 0 (any free port) and a tick interval
    // so long that only the test drives the tick; iniKeys ("Section/Key=Value") override it.
    // mailLibrary: the mail library to load (none when empty).
    explicit EngineFixture(const QStringList& iniKeys = {}, bool openPort = true, const QString& mailLibrary = {});
    ~EngineFixture();

    TAgentEngine& E() { return *Engine; }
    // The engine's gateways as the agent puts them together.
    TcpGateway& Gateway() const { return dynamic_cast<TcpGateway&>(*Engine->ClientGateway()); }
    TMail602& Mail() const { return dynamic_cast<TMail602&>(*Engine->MailGateway()); }
    PtyPair& Pty() { return Line; }
    RecordingPrompt Prompt;
    double Clock = 45000.5;  // days; tests move it by hand

    // Frames the engine wrote since the last call, as payloads (sequence byte first).
    QList<QByteArray> TakeFrames(int quietMs = 60) { return FramesFrom(Line, quietMs); }
    // The same for the master end of another pseudo-terminal.
    static QList<QByteArray> FramesFrom(PtyPair& line, int quietMs = 60);
    // Writes an answer frame into the line and lets the engine handle it.
    void Answer(uint8_t seq, const QByteArray& commandBytes) { AnswerOn(Line, seq, commandBytes); }
    // The same on the master end of another pseudo-terminal the engine's port names.
    void AnswerOn(PtyPair& line, uint8_t seq, const QByteArray& commandBytes);
    // Runs the tick n times.
    void Tick(int n = 1);
    // A TCP client of the engine's gateway in this process, once the gateway has taken it.
    std::unique_ptr<QTcpSocket> ConnectClient();
    // What arrives at a client within ms, the event loop running meanwhile.
    static QByteArray Receive(QTcpSocket& client, int ms = 200);
    // Runs the event loop until the condition holds or ms pass; gives the condition.
    static bool WaitUntil(const std::function<bool()>& condition, int ms = 3000);
    // Log entries without their time stamps ("<prefix> <text>").
    QStringList LogLines() const;
    QString IniPath() const;

private:
    QTemporaryDir Dir;
    PtyPair Line;
    std::unique_ptr<TAgentEngine> Engine;
};

}  // namespace orvex::test
