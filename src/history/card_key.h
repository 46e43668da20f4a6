#pragma once

// How the history tells cards apart: the serial a card gives (the CID's where the reader
// passes the registers through, else the drive's), and the rest of what makes it this card.
// Two tests of one card share both; two cards of a lot with one serial share only the serial.

#include "storage/card_identity.h"

#include <string>

namespace quilvorn::history {

std::string CardSerial(const storage::CardIdentity& identity);
// Vendor, model and size, and the CID's maker, product, revision and date where it shows.
std::string CardIdentityKey(const storage::CardIdentity& identity);

} // namespace quilvorn::history
