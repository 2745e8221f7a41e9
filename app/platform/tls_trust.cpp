#include "app/platform/tls_trust.h"

#include <QSslCertificate>
#include <QSslConfiguration>
#include <QThread>

#include <qcoro/qcorothread.h>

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

CertificateTrustAside::CertificateTrustAside(const QString& path)
{
    if (path.isEmpty())
        return;
    _worker.reset(QThread::create([path] { trustCertificateFile(path); }));
    _worker->start();
}

CertificateTrustAside::~CertificateTrustAside()
{
    if (_worker)
        _worker->wait();
}

QCoro::Task<void> CertificateTrustAside::ready()
{
    if (_worker && !_worker->isFinished())
        co_await qCoro(_worker.get()).waitForFinished();
}

}  // namespace tovra
