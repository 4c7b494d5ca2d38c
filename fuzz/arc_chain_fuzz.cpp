// Fuzz target: a received message through validation and sealing, then the
// sealed message through validation again. The sealer and the verifier share
// every reader and canonicalizer, so whatever bytes the message holds, a chain
// that validated (or a message without one) must validate as pass once this
// host has sealed it, and a chain sealed as failed must stay failed. Key
// records are answered with the public half of the fixed key below, which
// also signed the chains in the seed corpus (see make_arc_chain_seeds.py).
//
// Input: byte 0 picks the h= list of the new AMS (bits 0-1) and the form of
// the rest (bit 7): a message file, or header fields as the milter codec
// stores them, which need not be what a file would parse to (bare CR or LF in
// a value): names and values separated by NUL bytes, then two NUL bytes and
// the body.
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "arc/arc_set.h"
#include "arc/arc_set_builder.h"
#include "arc/public_key_cache.h"
#include "arc/validate_chain.h"
#include "core/base64.h"
#include "core/log.h"
#include "core/message.h"
#include "dns/resolver.h"

namespace {

using namespace tollbrook;

// A throwaway 1024-bit key, used only by this target and its seeds.
constexpr std::string_view kKeyPem =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIICdgIBADANBgkqhkiG9w0BAQEFAASCAmAwggJcAgEAAoGBALTFL2LDNX8JlJoh\n"
    "9gXxH0YjQkN5YMBidUtn5NoG2k1BKthI7svmGd2lV7BsUD9a2abie6yaXKYEbxrQ\n"
    "czUp0qHU8xz+xHX6za8EtHleodpVNuTtqUwHMP51m7eTiPPHJYxLC1D5RntouoXu\n"
    "vYaNRffvgbX0iowKMbZtU1zbMaTtAgMBAAECgYEAiAn85y5RDBGBq5zzMPWMu5O9\n"
    "QloN3bo620yMhSezEYCBZdM9ImVAAfV0UGiy23rbYSQAPpzMLIQZuOw2R0P6Jlqu\n"
    "H2E0JRfvHNCrmBw89lHCeiOzmnhBpVpYY1NIKd8RNFQHdHq6tSLl8Zfdsq0Fi/86\n"
    "SCjbJY+P02jIXw7xamECQQDrRwJy22iI84qVkkp/EuUXzW7X4DAduv4PyMHDwMdF\n"
    "71sKUoNYSeXbTEiU47TMLPVyypTH991cYEYN/KEw+6svAkEAxLEotb++hszfDCLt\n"
    "Lphe7U590XKUupmEgj0cCXER2Y9z9LZEgLnlar3RuvB6ickcX7LQbwlziKAiOD6R\n"
    "BcU6owJAFt1axpC+EvkgEbMa3EiYzPxg9kfKRUlj4WLQOdblRs2hGlq0ewMLfIlo\n"
    "UFfkvSbtX4+CcACNmamdhUR04c7DbwJAerxNufP3cOhgepNEy6GbApvLGSpVsobf\n"
    "T+HQH/glekvwwJAH+QeHJ+9g8zTiUh5jjTfoppEQPf4mvFAWcLJc3wJAG1rjSotN\n"
    "bvKNNpD4QCldQVcIOvR2gQcjh+qoqePays/qWr+WPaFJqNpd4q8s8FD6t637lnO4\n"
    "WFGNgs/0acRpkQ==\n"
    "-----END PRIVATE KEY-----\n";

constexpr std::string_view kSignedHeaderLists[] = {
    kDefaultSignedHeaders,
    "from:to:cc:subject:date:message-id:mime-version:content-type:reply-to:from",
    "subject",
};

void check(bool condition) {
  if (!condition) __builtin_trap();
}

struct Fixture {
  PrivateKey key;
  std::string keyRecord;
  Resolver resolver;
};

Resolver makeResolver() {
  ResolverSettings settings;
  settings.nameservers = {"127.0.0.1"};  // never asked: key records come from the lookup below
  auto resolver = Resolver::create(settings);
  check(resolver.has_value());
  return std::move(*resolver);
}

Fixture makeFixture() {
  BIO* bio = BIO_new_mem_buf(kKeyPem.data(), static_cast<int>(kKeyPem.size()));
  check(bio != nullptr);
  EvpPkeyPtr pkey(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  check(pkey != nullptr);
  unsigned char* der = nullptr;
  int length = i2d_PUBKEY(pkey.get(), &der);
  check(length > 0);
  Result<std::string> p =
      base64Encode(std::string_view(reinterpret_cast<char*>(der), static_cast<size_t>(length)));
  OPENSSL_free(der);
  check(p.has_value());
  return Fixture{PrivateKey(std::move(pkey)), "v=DKIM1; k=rsa; p=" + *p, makeResolver()};
}

Fixture& fixture() {
  static Fixture instance = makeFixture();
  return instance;
}

// Validates like the daemon: a structural fault found while collecting the
// sets is a failed chain.
ChainResult validate(std::span<const HeaderField> headers, std::string_view body,
                     std::vector<ArcSet>* setsOut) {
  Fixture& f = fixture();
  Result<std::vector<ArcSet>> sets = collectArcSets(headers);
  if (!sets) {
    check(sets.error() != Error::OutOfMemory);
    return chainFailure(brokenChainReason(sets.error()), 0);
  }
  PublicKeyCache keys;
  ValidationOptions options{f.resolver, keys, 0, 1024, 3, {}};
  TxtLookup lookup = [&](std::string_view name) -> Result<std::vector<DnsRecord>> {
    check(name.find("._domainkey.") != std::string_view::npos);
    return std::vector<DnsRecord>{{std::string(name), f.keyRecord, 300, kDnsTypeTxt}};
  };
  ChainResult result = sets->empty()
                           ? ChainResult{{}, Cv::None, 0, FailureClass::None}
                           : validateChainWithLookup(options, lookup, *sets, headers, body);
  // A verdict is pass or fail with a reason for a failure; with every key at
  // hand nothing is temporary.
  check(result.failureClass == FailureClass::None);
  if (result.cv == Cv::Fail) check(!result.reason.empty());
  if (result.cv == Cv::Pass) check(result.reason.empty() && result.instance == sets->size());
  if (result.cv == Cv::None) check(sets->empty());
  if (setsOut != nullptr) *setsOut = std::move(*sets);
  return result;
}

// Fields as the milter codec stores them: "name" NUL "value" NUL ..., then NUL
// NUL and the body. The views point into `raw`, which outlives the message.
Result<Message> storedFields(std::string_view raw) {
  Message message;
  size_t end = raw.find(std::string_view("\0\0", 2));
  std::string_view fields = raw.substr(0, end);
  message.body = end == std::string_view::npos ? std::string_view() : raw.substr(end + 2);
  while (!fields.empty() && message.headers.size() < 200) {
    size_t nameEnd = fields.find('\0');
    std::string_view name = fields.substr(0, nameEnd);
    fields.remove_prefix(nameEnd == std::string_view::npos ? fields.size() : nameEnd + 1);
    size_t valueEnd = fields.find('\0');
    std::string_view value = fields.substr(0, valueEnd);
    fields.remove_prefix(valueEnd == std::string_view::npos ? fields.size() : valueEnd + 1);
    bool leadingSpace = value.starts_with(' ');
    if (leadingSpace) value.remove_prefix(1);
    message.headers.push_back(HeaderField{name, value, leadingSpace});
  }
  return message;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  logSettings().sink = LogSink::Syslog;  // lines are formatted, then dropped: no socket here
  std::string_view signedHeaders = kSignedHeaderLists[(data[0] & 3) % 3];
  std::string_view raw(reinterpret_cast<const char*>(data) + 1, size - 1);
  Result<Message> message = (data[0] & 0x80) != 0 ? storedFields(raw) : parseMessage(raw);
  if (!message) return 0;

  std::vector<ArcSet> sets;
  bool broken = !collectArcSets(message->headers).has_value();
  ChainResult before = validate(message->headers, message->body, &sets);
  // A chain that already carries a failed seal is never continued.
  for (const ArcSet& set : sets) {
    if (set.sealCv == Cv::Fail) return 0;
  }
  if (sets.size() >= kMaxArcInstance) return 0;

  static constexpr std::string_view kMethods[] = {"spf", "dkim", "dmarc"};
  SealRequest request;
  request.domain = "example.org";
  request.selector = "fuzz";
  request.signedHeaders = signedHeaders;
  request.authservId = "mx.example.org";
  request.localMethods = kMethods;
  request.key = &fixture().key;
  request.sets = sets;
  request.timestamp = 1700000000;
  request.instance = static_cast<uint32_t>(sets.size() + 1);
  request.cv = broken ? Cv::Fail : before.cv;
  SealResult<ArcSetValues> sealed =
      buildArcSet(MessageToSeal{message->headers, message->body, false}, request);
  if (!sealed) {
    check(!sealed.error().step.empty());
    return 0;
  }

  // The new set goes above everything else, as an MTA adds its fields.
  std::vector<HeaderField> headers;
  headers.reserve(message->headers.size() + 3);
  headers.push_back(HeaderField{"ARC-Seal", sealed->seal, true});
  headers.push_back(HeaderField{"ARC-Message-Signature", sealed->ams, true});
  headers.push_back(HeaderField{"ARC-Authentication-Results", sealed->aar, true});
  headers.insert(headers.end(), message->headers.begin(), message->headers.end());
  ChainResult after = validate(headers, message->body, nullptr);
  if (request.cv == Cv::Fail) {
    check(after.cv == Cv::Fail);
  } else {
    check(after.passed() && after.instance == request.instance);
  }
  return 0;
}
