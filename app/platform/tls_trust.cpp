#include "app/platform/tls_trust.h"

#include <memory>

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

QCoro::Task<void> trustCertificateFileAside(QString path)
{
    if (path.isEmpty())
        co_return;
    const std::unique_ptr<QThread> worker(QThread::create([path] { trustCertificateFile(path); }));
    worker->start();
    co_await qCoro(worker.get()).waitForFinished();
}

}  // namespace tovra
