// Started once before the tests run under Wine, and ended with the prefix's server.
//
// Wine copies the host's root certificates into the registry the first time a process opens the ROOT
// store, under a named semaphore that the copying process takes and releases when done; later openers wait
// on it. A host that exits in the middle of that copy (a test ends it while its first TLS connection is
// being set up) leaves the semaphore taken, and every certificate check in the prefix then waits forever.
// This program does the copy once and holds the semaphore released for the whole run: every later process
// finds it free, skips the copy and releases it again straight away.

#include <cstdio>

#include <windows.h>
#include <wincrypt.h>

int main()
{
    const HCERTSTORE root = CertOpenSystemStoreW(0, L"ROOT");
    if (!root) {
        std::fprintf(stderr, "root_store_keeper: the ROOT store does not open (error %lu)\n", GetLastError());
        return 1;
    }
    CertCloseStore(root, 0);
    const HANDLE guard = CreateSemaphoreW(nullptr, 1, 1, L"crypt32_root_semaphore");
    if (!guard) {
        std::fprintf(stderr, "root_store_keeper: no semaphore (error %lu)\n", GetLastError());
        return 1;
    }
    std::puts("ready");
    std::fflush(stdout);
    Sleep(INFINITE);
}
