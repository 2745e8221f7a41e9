#pragma once

#include <memory>

#include <QString>

#include <qcoro/qcorotask.h>

class QThread;

namespace tovra {

// Trusts the certificates of a PEM file (SSL_CERT_FILE, the OpenSSL convention) on top of the system's
// roots for every HTTPS exchange of the app: a private service's own CA. A missing or empty file
// changes nothing; verification itself is never relaxed.
void trustCertificateFile(const QString& path);

// The same on a thread of its own: reading the system's roots takes a good part of a second, which the
// first frame must not wait for. Destroying it waits for the thread, so the process never ends under it.
class CertificateTrustAside
{
public:
    explicit CertificateTrustAside(const QString& path);
    ~CertificateTrustAside();
    CertificateTrustAside(const CertificateTrustAside&) = delete;
    CertificateTrustAside& operator=(const CertificateTrustAside&) = delete;

    // Ends, on the caller's thread, once the trust is in force (at once without a file).
    QCoro::Task<void> ready();

private:
    std::unique_ptr<QThread> _worker;
};

}  // namespace tovra
