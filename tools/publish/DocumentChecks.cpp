/*
 * Judges a parsed descriptor on three separate points, its signature, its expiry and its release,
 * and appends the outcome to a report the caller shares between the checks. A check that returns
 * has pushed exactly one phrase to Summary, so the summary line follows the order in which the
 * checks are called. What is wrong with the descriptor itself becomes an entry in Problems, while
 * an unusable key or previous descriptor leaves as an exception.
 */
#include "DocumentChecks.h"

#include "ListedFiles.h"
#include "Signer.h"
#include "descriptor/OfflineRecord.h"

namespace qeva::publish {

namespace {

const char* KindName(TKeyKind Kind) {
    return Kind == TKeyKind::kkRsa ? "RSA" : "P-256";
}

// The separator goes in front of a part once text holds something, so "RSA" and "P-256" give "RSA,
// P-256" and an empty list gives an empty string.
std::string Joined(const std::vector<std::string>& Parts) {
    std::string text;
    for (const std::string& part : Parts) {
        text += (text.empty() ? "" : ", ") + part;
    }
    return text;
}

// The release as the launcher reads it; 0 without one.
std::optional<std::int64_t> ReleaseOf(const TDescriptorContent& Content) {
    // An empty optional means there is a release but it is no number; callers must keep that apart
    // from the 0 of a missing one.
    return Content.Release.empty() ? std::optional<std::int64_t>(0) : ParseDecimal(Content.Release);
}

std::string ReleaseText(const TDescriptorContent& Content) {
    return Content.Release.empty() ? "no release" : "release " + Content.Release;
}

}  // namespace

void CheckSignature(std::string_view Document, const TDescriptorContent& Content,
                    const std::vector<std::string>& KeyPaths, TCheckReport& Report) {
    // Comes before the early returns below, so a nonce is reported whether or not keys were given.
    if (!Content.Nonce.empty() && Content.Origin.empty()) {
        Report.Problems.push_back(
            "the descriptor carries a nonce: a static descriptor with one never matches a "
            "launcher's request");
    }
    const bool isSigned = !Content.Signature.empty() || !Content.Ecdsa.empty();
    if (KeyPaths.empty()) {
        // Unsigned is what serve takes; a signature waits for a key to check it.
        Report.Summary.push_back(isSigned ? "signature not checked (no --key)"
                                          : "not signed (a template for serve)");
        return;
    }
    // The keys are loaded and checked before the unsigned case is decided, so an unusable key
    // raises even when the document carries no signature.
    std::vector<TPublicKey> keys;
    for (const std::string& path : KeyPaths) {
        keys.push_back(TPublicKey::Load(path));
        CheckPublicKey(keys.back());
    }
    if (!isSigned) {
        Report.Problems.push_back("not signed");
        Report.Summary.push_back("not signed");
        return;
    }
    // One matching key is enough, and a key that fails beside it is not reported: with an RSA and
    // a P-256 key of which only the second verifies, the summary reads "signature valid (P-256)".
    std::vector<std::string> verified;
    for (const TPublicKey& key : keys) {
        if (VerifyDocument(Document, key)) {
            verified.push_back(KindName(key.Kind));
        }
    }
    if (verified.empty()) {
        Report.Problems.push_back("the signature does not verify with the given key" +
                                  std::string(keys.size() == 1 ? "" : "s"));
        Report.Summary.push_back("signature invalid");
        return;
    }
    Report.Summary.push_back("signature valid (" + Joined(verified) + ")");
}

void CheckExpiry(const TDescriptorContent& Content, std::int64_t Now, TCheckReport& Report) {
    if (Content.Expires.empty()) {
        Report.Summary.push_back("no expiry");
        return;
    }
    const std::optional<std::int64_t> expires = ParseUtcTime(Content.Expires);
    if (!expires) {
        Report.Problems.push_back("the expiry time \"" + Content.Expires +
                                  "\" is not of the form YYYY-MM-DDTHH:MM:SSZ");
        Report.Summary.push_back("expiry unreadable");
        return;
    }
    // The launcher refuses a document only once the time is past.
    if (Now > *expires) {
        Report.Problems.push_back("expired at " + Content.Expires + " (now " + FormatUtcTime(Now) +
                                  ")");
        Report.Summary.push_back("expired");
        return;
    }
    // Not negative here, since a passed time has already returned. The division drops the started
    // day: 200000 seconds left are shown as 2 days.
    const std::int64_t left = *expires - Now;
    const std::int64_t days = left / (24 * 60 * 60);
    const std::string when =
        days == 0 ? "expires in less than a day" : "expires in " + std::to_string(days) + " days";
    // Exactly seven days, 604800 seconds, give no warning; one second less does.
    if (left < kExpiryWarningSeconds) {
        Report.Warnings.push_back(when + ", at " + Content.Expires + ": re-sign it soon");
    }
    Report.Summary.push_back(when);
}

void CheckRelease(const TDescriptorContent& Content, const std::optional<std::string>& PreviousPath,
                  TCheckReport& Report) {
    const std::optional<std::int64_t> release = ReleaseOf(Content);
    if (!release) {
        Report.Problems.push_back("the release \"" + Content.Release +
                                  "\" is not a non-negative decimal integer");
        Report.Summary.push_back("release unreadable");
        return;
    }
    std::string summary = ReleaseText(Content);
    if (PreviousPath) {
        const TDescriptorContent previous =
            ParseDescriptorContent(ReadDescriptorFile(*PreviousPath));
        const std::optional<std::int64_t> previousRelease = ReleaseOf(previous);
        // Without a readable previous release there is nothing to compare with, so this raises
        // instead of blaming the descriptor being checked.
        if (!previousRelease) {
            throw TRefusal(*PreviousPath + ": the release \"" + previous.Release +
                           "\" is not a non-negative decimal integer");
        }
        const std::string previousText = ReleaseText(previous);
        // Equal is not enough. Release 7 after 7 is a problem, and so is none after none, as both
        // count as 0; release 1 after none passes.
        if (*release <= *previousRelease) {
            Report.Problems.push_back(ReleaseText(Content) +
                                      ", not above the previous descriptor's " + previousText);
        }
        summary += " (previous: " + previousText + ")";
    }
    Report.Summary.push_back(summary);
}

}  // namespace qeva::publish
