#pragma once
// What the pairing routes (and later the gateway link) use besides App: the
// identity files, the trusted devices files and the QR image. Built once in
// main; every member is safe to use from any thread.
#include "identity/identity_files.hpp"
#include "identity/qr_code.hpp"
#include "identity/trusted_devices.hpp"

#include <filesystem>
#include <mutex>

namespace kelvora::identity {

struct IdentityServices {
    IdentityServices(const std::filesystem::path& base_dir, const std::filesystem::path& user_dir)
        : identity_files(DataFolders{base_dir, user_dir}),
          trusted_files(DataFolders{base_dir, user_dir}),
          qr(base_dir / "qr.png") {}

    IdentityFiles identity_files;
    TrustedDevicesFiles trusted_files;
    QrCodeWriter qr;

    // Held for the whole of a code regeneration or a mode switch (file writes
    // included), so that two of them never cross: the session code, the mode,
    // the identity files and qr.png then always end in the same order. Taken
    // before state_lock and the Guarded records, never while holding them.
    std::mutex pairing_change;
};

}  // namespace kelvora::identity
