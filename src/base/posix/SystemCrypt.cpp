#include "base/SystemCrypt.h"

#include <crypt.h>
#include <cerrno>
#include <memory>

namespace orvex {

QByteArray CryptHash(const QByteArray& password, const QByteArray& setting)
{
    // crypt_rn's work area: 32 KiB, too much for the stack; zeroed as libcrypt asks.
    const auto area = std::make_unique<crypt_data>();
    const char* hash = crypt_rn(password.constData(), setting.constData(), area.get(), static_cast<int>(sizeof(crypt_data)));
    return hash ? QByteArray(hash) : QByteArray();
}

QByteArray NewCryptSetting(QString* error)
{
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // No random bytes given: libcrypt takes them from the system.
    if (!crypt_gensalt_rn("$y$", 0, nullptr, 0, setting, sizeof setting)) {
        *error = QStringLiteral("libcrypt nevytvořila sůl: ") + qt_error_string(errno);
        return QByteArray();
    }
    return QByteArray(setting);
}

bool CryptSettingUsable(const QByteArray& hash) { return crypt_checksalt(hash.constData()) == CRYPT_SALT_OK; }

}  // namespace orvex
