#pragma once

#include <QString>

namespace tovra {

// Trusts the certificates of a PEM file (SSL_CERT_FILE, the OpenSSL convention) on top of the system's
// roots for every HTTPS exchange of the app: a private service's own CA. A missing or empty file
// changes nothing; verification itself is never relaxed.
void trustCertificateFile(const QString& path);

}  // namespace tovra
