// The exact bytes devices sign, and the snapshot fingerprint.
//
// A signing message is a compact JSON array of texts, written with the JSON
// writer's escaping and no trailing line feed, whose first element names the
// use ("quorix-enroll-v1", "quorix-challenge-v1"). The hub rebuilds every
// message from the record it decoded, never from the text a device sent, so
// key order and spacing in a request do not matter while every decoded value
// does.
#pragma once

#include <string>
#include <string_view>

#include "internal/connectprotocol/protocol/records.h"

namespace qx::protocol {

// SHA-256 of the snapshot's JSON text, as 64 lower-case hex digits.
std::string Fingerprint(const NetworkSnapshot& snapshot);

// SHA-256 of the enrollment code's bytes, as 64 lower-case hex digits.
std::string CodeDigest(std::string_view code);

// ["quorix-enroll-v1", device_id, request_id, CodeDigest(code), name,
//  public_key, awg_public_key (both as received), Fingerprint(networks)]
std::string SigningBytes(const Enrollment& enrollment);

// ["quorix-challenge-v1", purpose, device_id, nonce, expires] with expires
// written in UTC as RFC 3339 (fraction without trailing zeros, zone Z), so
// the same instant at any offset gives the same message.
std::string SigningBytes(const Challenge& challenge);

// True only when public_key and awg_public_key are standard base64 of exactly
// 32 bytes each, signature is standard base64 of 64 bytes, and it is a pure
// Ed25519 signature of SigningBytes(enrollment) under public_key. Says
// nothing about which check failed.
bool Verify(const Enrollment& enrollment);

}  // namespace qx::protocol
