/*
 * Implements --hash-password. It reads one line from the given input, with echo off when that
 * input is a terminal, hashes it with HashPassword and prints the hash. HiddenInput scopes the
 * terminal change: its destructor restores the saved settings as soon as the line is read, before
 * any hash or error is written. On non-Unix builds nothing is hidden and no prompt appears.
 */
#include "app/HashPasswordCommand.h"

#include "status/PasswordHash.h"

#include <QByteArray>
#include <QString>
#include <cstring>

#ifdef Q_OS_UNIX
#include <termios.h>
#include <unistd.h>
#endif

namespace orvex {

namespace {

// Turns echo off while the password is typed on a terminal; restores it when done.
class HiddenInput {
public:
    explicit HiddenInput(std::FILE* in, std::FILE* prompt)
    {
#ifdef Q_OS_UNIX
        Fd = ::fileno(in);
        // The prompt appears only when the input is a terminal whose settings could be read, so
        // piped input gets no prompt.
        if (::isatty(Fd) && ::tcgetattr(Fd, &Saved) == 0) {
            termios quiet = Saved;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            // TCSAFLUSH discards input typed but not yet read before echo goes off.
            Active = ::tcsetattr(Fd, TCSAFLUSH, &quiet) == 0;
            std::fputs("Heslo: ", prompt);
            std::fflush(prompt);
        }
#else
        (void)in;
        (void)prompt;
#endif
    }
    ~HiddenInput()
    {
#ifdef Q_OS_UNIX
        if (Active)
            ::tcsetattr(Fd, TCSAFLUSH, &Saved);
#endif
    }
    bool Active = false;

private:
#ifdef Q_OS_UNIX
    int Fd = -1;
    termios Saved{};
#endif
};

// The first line of the input, without its LF or CR LF; false at end of input with nothing read.
bool readLine(std::FILE* in, QByteArray* line)
{
    line->clear();
    int c;
    bool any = false;
    while ((c = std::fgetc(in)) != EOF) {
        // A last line without LF still counts as read. An empty line returns true with nothing in
        // line, and the caller rejects that as no password.
        any = true;
        if (c == '\n')
            break;
        line->append(static_cast<char>(c));
    }
    if (line->endsWith('\r'))
        line->chop(1);
    return any;
}

}  // namespace

bool WantsHashPassword(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--hash-password") == 0)
            return true;
    return false;
}

int RunHashPassword(std::FILE* in, std::FILE* out, std::FILE* err)
{
    QByteArray password;
    bool read = false;
    {
        HiddenInput hidden(in, err);
        read = readLine(in, &password);
        // With echo off, the user's Enter was not shown, so a line end closes the prompt line.
        if (hidden.Active)
            std::fputc('\n', err);
    }
    if (!read || password.isEmpty()) {
        std::fputs("orvex-agent: no password on standard input\n", err);
        return 1;
    }
    QString error;
    const QByteArray hash = HashPassword(password, &error);
    // The typed bytes are overwritten as soon as the hash has been made, whether or not hashing
    // succeeded.
    password.fill('\0');
    if (hash.isEmpty()) {
        std::fprintf(err, "orvex-agent: %s\n", error.toLocal8Bit().constData());
        return 1;
    }
    std::fprintf(out, "%s\n", hash.constData());
    std::fflush(out);
    return 0;
}

}  // namespace orvex
