#pragma once

typedef struct bio_st BIO;

namespace vd::tlsutil {

// A BIO over a non-blocking socket handle that never raises SIGPIPE. It does
// not own the handle. Every use of it must be serialised by its caller.
BIO* newSocketBio(int fd);

// The errno of the BIO's last socket call; 0 when it succeeded or the
// peer ended the stream.
int socketBioErrno(BIO* bio);

}  // namespace vd::tlsutil
