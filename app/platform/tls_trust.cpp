#include "app/platform/tls_trust.h"

#include <QSslCertificate>
#include <QSslConfiguration>

namespace tovra {

void trustCertificateFile(const QString& path)
{
    if (path.isEmpty())
        return;
    const QList<QSslCertificate> extra =
        QSslCertificate::fromPath(path, QSsl::Pem, QSslCertificate::PatternSyntax::FixedString);
    if (extra.isEmpty())
        return;
    // A list set here replaces the system's roots (loaded on demand otherwise), so they go in first.
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setCaCertificates(QSslConfiguration::systemCaCertificates() + extra);
    QSslConfiguration::setDefaultConfiguration(config);
}

}  // namespace tovra
