#pragma once

// The certificate maker and the pinned TLS client come here.
