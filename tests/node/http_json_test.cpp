/*
 * Checks the reader that turns HTTP request bodies into transactions, strategy signals and bridge
 * requests, down to the exact text and column of its refusals. A table of bodies goes through one
 * helper that picks the parser, and a refusal is then turned into a response whose status and text
 * are compared. Further tests look at decoded values, the content-type rule and the text form of
 * floating-point numbers. The last two damage one valid body, by cutting it short and by random
 * edits, to show that the reader still answers with a record or a positioned fault.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "node/http/json_body.h"

namespace vorn::node::http {
namespace {

// Byte lists as macros, so that they join with neighbouring string literals at compile time. Their
// lengths enter the expected columns: this one is 32 digits, 31 commas and two brackets, 65
// characters.
#define K32 "[7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7]"
// 63 characters. A list that ends too soon is reported at its closing bracket: 162 characters
// stand before it in the row for a key of 31, so the bracket is at 162 + 63 = 225.
#define K31 "[7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7]"
// One element too many is a syntax fault instead: the reader has its 32 and finds more text. The
// 33rd digit is character 66 of the list, which gives column 162 + 66 = 228.
#define K33 "[7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7]"
// 129 characters: 64 digits, 63 commas and two brackets. In the row that lacks nonce, 15
// characters stand before it, then come 18, the 65 of the key, 18 more, the 52 of the instruction
// and two closing characters: 15 + 129 + 18 + 65 + 18 + 52 + 2 = 299, the column of the final
// brace.
#define SIG64                                                                                               \
    "[1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1," \
    "1,1,1,1,1,1,1,1,1,1,1,1,1,1]"
// These strings must stand above kCases, which joins them while the file's globals are initialised
// in order of definition. Together with the outer object, 127 lists make 128 levels, which is
// accepted; one more bracket, at column 5 + 128 = 133, is refused.
const std::string OPEN127(127, '[');
const std::string CLOSE127(127, ']');
std::string repeat(std::string_view s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}
// Five characters a level. The outer object is already open, so the 128th of these braces is the
// one refused, at column 5 + 127 * 5 + 1 = 641, the same depth at which lists are refused.
const std::string OBJ128 = repeat("{\"a\":", 128);
const std::string END128(128, '}');

enum class Rec { Tx, Signal, Bridge };

// One body and the answer it must get. A syntax fault gives 400, and sound JSON that does not fit
// the record gives 422; so a negative nonce is 422 while a lone minus sign is 400.
struct Case {
    const char* name;
    Rec record;
    std::string body;
    unsigned status;          // 200: decodes
    // Starts with the path of the field being read when there is one, as in
    // instructions[0].data[2]. A missing or duplicate field of the outer record carries no path,
    // because the fault belongs to the record itself. A duplicate is reported where the second key
    // ends, ahead of its value.
    std::string description;  // the text after the refusal's prefix
};

// Each body is decoded by the record's parser; a refusal must carry the exact status and text.
// Columns: a fault found on looking at a character gives that character's column, one found
// after a value the column of its last character.
const Case kCases[] = {
    {"empty", Rec::Tx, "", 400, "EOF while parsing a value at line 1 column 0"},
    {"blank", Rec::Tx, "  \n ", 400, "EOF while parsing a value at line 2 column 1"},
    {"number top", Rec::Tx, "5", 422,
     "invalid type: integer `5`, expected struct Transaction at line 1 column 1"},
    {"null top", Rec::Tx, "null", 422, "invalid type: null, expected struct Transaction at line 1 column 4"},
    {"string top", Rec::Tx, "\"x\"", 422,
     "invalid type: string \"x\", expected struct Transaction at line 1 column 3"},
    {"bad char top", Rec::Tx, "x", 400, "expected value at line 1 column 1"},
    {"open brace", Rec::Tx, "{", 400, "EOF while parsing an object at line 1 column 1"},
    {"open bracket", Rec::Tx, "[", 400, "EOF while parsing a list at line 1 column 1"},
    {"missing nonce", Rec::Tx,
     "{\"signatures\":[" SIG64 "],\"account_keys\":[" K32
     "],\"instructions\":[{\"program_id_index\":0,\"accounts\":[0],\"data\":[1,2,3]}]}",
     422, "missing field `nonce` at line 1 column 299"},
    {"missing first in order", Rec::Tx,
     "{\"account_keys\":[" K32
     "],\"instructions\":[{\"program_id_index\":0,\"accounts\":[0],\"data\":[1,2,3]}]}",
     422, "missing field `signatures` at line 1 column 154"},
    {"key case counts", Rec::Tx,
     "{\"signatures\":[" SIG64 "],\"account_keys\":[" K32
     "],\"instructions\":[{\"program_id_index\":0,\"accounts\":[0],\"data\":[1,2,3]}],\"Nonce\":5}",
     422, "missing field `nonce` at line 1 column 309"},
    {"duplicate nonce", Rec::Tx,
     "{\"signatures\":[" SIG64 "],\"account_keys\":[" K32
     "],\"instructions\":[{\"program_id_index\":0,\"accounts\":[0],\"data\":[1,2,3]}],\"nonce\":5,\"nonce\":"
     "6}",
     422, "duplicate field `nonce` at line 1 column 316"},
    {"array of 3", Rec::Tx, "[[],[],[]]", 422,
     "invalid length 3, expected struct Transaction with 6 elements at line 1 column 10"},
    {"array of 7", Rec::Tx, "[[],[],[],1,false,[0,0,0,0,0,0,0,0,0,0,0,0],9]", 400,
     "trailing characters at line 1 column 45"},
    {"array trailing comma", Rec::Tx, "[[],[],[],1,false,[0,0,0,0,0,0,0,0,0,0,0,0],]", 400,
     "trailing comma at line 1 column 45"},
    {"array form path", Rec::Tx, "[[],[],[],-1]", 422,
     "[3]: invalid value: integer `-1`, expected u64 at line 1 column 12"},
    {"key of 31", Rec::Tx,
     "{\"signatures\":[" SIG64 "],\"account_keys\":[" K31
     "],\"instructions\":[{\"program_id_index\":0,\"accounts\":[0],\"data\":[1,2,3]}],\"nonce\":5}",
     422, "account_keys[0]: invalid length 31, expected an array of length 32 at line 1 column 225"},
    {"key of 33", Rec::Tx,
     "{\"signatures\":[" SIG64 "],\"account_keys\":[" K33
     "],\"instructions\":[{\"program_id_index\":0,\"accounts\":[0],\"data\":[1,2,3]}],\"nonce\":5}",
     400, "account_keys[0]: trailing characters at line 1 column 228"},
    {"key as hex", Rec::Tx,
     "{\"signatures\":[" SIG64 "],\"account_keys\":[\"00ff\"],\"instructions\":[{\"program_id_index\":0,"
     "\"accounts\":[0],\"data\":[1,2,3]}],\"nonce\":5}",
     422,
     "account_keys[0]: invalid type: string \"00ff\", expected an array of length 32 at line 1 column 168"},
    {"data byte 256", Rec::Tx,
     "{\"signatures\":[" SIG64 "],\"account_keys\":[" K32
     "],\"instructions\":[{\"program_id_index\":0,\"accounts\":[0],\"data\":[1,2,256]}],\"nonce\":5}",
     422, "instructions[0].data[2]: invalid value: integer `256`, expected u8 at line 1 column 297"},
    {"signature byte 256", Rec::Tx,
     "{\"signatures\":[[1,256]],\"account_keys\":[" K32
     "],\"instructions\":[{\"program_id_index\":0,\"accounts\":[0],\"data\":[1,2,3]}],\"nonce\":5}",
     422, "signatures[0][1]: invalid value: integer `256`, expected u8 at line 1 column 21"},
    {"signature byte negative", Rec::Tx,
     "{\"signatures\":[[1,-3]],\"account_keys\":[" K32
     "],\"instructions\":[{\"program_id_index\":0,\"accounts\":[0],\"data\":[1,2,3]}],\"nonce\":5}",
     422, "signatures[0][1]: invalid value: integer `-3`, expected u8 at line 1 column 20"},
    {"signature byte float", Rec::Tx,
     "{\"signatures\":[[1,2.5]],\"account_keys\":[" K32
     "],\"instructions\":[{\"program_id_index\":0,\"accounts\":[0],\"data\":[1,2,3]}],\"nonce\":5}",
     422, "signatures[0][1]: invalid type: floating point `2.5`, expected u8 at line 1 column 21"},
    {"nonce -1", Rec::Tx,
     "{\"signatures\":[" SIG64 "],\"account_keys\":[" K32
     "],\"instructions\":[{\"program_id_index\":0,\"accounts\":[0],\"data\":[1,2,3]}],\"nonce\":-1}",
     422, "nonce: invalid value: integer `-1`, expected u64 at line 1 column 309"},
    {"nonce string", Rec::Tx,
     "{\"signatures\":[" SIG64 "],\"account_keys\":[" K32
     "],\"instructions\":[{\"program_id_index\":0,\"accounts\":[0],\"data\":[1,2,3]}],\"nonce\":\"5\"}",
     422, "nonce: invalid type: string \"5\", expected u64 at line 1 column 310"},
    {"nonce float", Rec::Tx,
     "{\"signatures\":[" SIG64 "],\"account_keys\":[" K32
     "],\"instructions\":[{\"program_id_index\":0,\"accounts\":[0],\"data\":[1,2,3]}],\"nonce\":1.5}",
     422, "nonce: invalid type: floating point `1.5`, expected u64 at line 1 column 310"},
    {"nonce exponent", Rec::Tx,
     "{\"signatures\":[" SIG64 "],\"account_keys\":[" K32
     "],\"instructions\":[{\"program_id_index\":0,\"accounts\":[0],\"data\":[1,2,3]}],\"nonce\":1e2}",
     422, "nonce: invalid type: floating point `100.0`, expected u64 at line 1 column 310"},
    {"nonce above u64", Rec::Tx,
     "{\"signatures\":[" SIG64 "],\"account_keys\":[" K32
     "],\"instructions\":[{\"program_id_index\":0,\"accounts\":[0],\"data\":[1,2,3]}],\"nonce\":"
     "18446744073709551616}",
     422, "nonce: invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 327"},
    {"nonce out of range", Rec::Tx,
     "{\"signatures\":[" SIG64 "],\"account_keys\":[" K32
     "],\"instructions\":[{\"program_id_index\":0,\"accounts\":[0],\"data\":[1,2,3]}],\"nonce\":1e400}",
     400, "nonce: number out of range at line 1 column 312"},
    {"nonce leading zero", Rec::Tx,
     "{\"signatures\":[" SIG64 "],\"account_keys\":[" K32
     "],\"instructions\":[{\"program_id_index\":0,\"accounts\":[0],\"data\":[1,2,3]}],\"nonce\":01}",
     400, "nonce: invalid number at line 1 column 309"},
    {"nonce lone minus", Rec::Tx,
     "{\"signatures\":[" SIG64 "],\"account_keys\":[" K32
     "],\"instructions\":[{\"program_id_index\":0,\"accounts\":[0],\"data\":[1,2,3]}],\"nonce\":-}",
     400, "nonce: invalid number at line 1 column 309"},
    {"nonce bool", Rec::Tx,
     "{\"signatures\":[" SIG64 "],\"account_keys\":[" K32
     "],\"instructions\":[{\"program_id_index\":0,\"accounts\":[0],\"data\":[1,2,3]}],\"nonce\":true}",
     422, "nonce: invalid type: boolean `true`, expected u64 at line 1 column 311"},
    {"nonce list", Rec::Tx,
     "{\"signatures\":[" SIG64 "],\"account_keys\":[" K32
     "],\"instructions\":[{\"program_id_index\":0,\"accounts\":[0],\"data\":[1,2,3]}],\"nonce\":[1]}",
     422, "nonce: invalid type: sequence, expected u64 at line 1 column 307"},
    {"nonce bad literal", Rec::Tx,
     "{\"signatures\":[" SIG64 "],\"account_keys\":[" K32
     "],\"instructions\":[{\"program_id_index\":0,\"accounts\":[0],\"data\":[1,2,3]}],\"nonce\":nul}",
     400, "nonce: expected ident at line 1 column 311"},
    {"is_encrypted null", Rec::Tx,
     "{\"signatures\":[" SIG64 "],\"account_keys\":[" K32
     "],\"instructions\":[{\"program_id_index\":0,\"accounts\":[0],\"data\":[1,2,3]}],\"nonce\":5,\"is_"
     "encrypted\":null}",
     422, "is_encrypted: invalid type: null, expected a boolean at line 1 column 328"},
    {"threshold nonce 11", Rec::Tx,
     "{\"signatures\":[" SIG64 "],\"account_keys\":[" K32
     "],\"instructions\":[{\"program_id_index\":0,\"accounts\":[0],\"data\":[1,2,3]}],\"nonce\":5,"
     "\"threshold_nonce\":[1,2,3,4,5,6,7,8,9,10,11]}",
     422, "threshold_nonce: invalid length 11, expected an array of length 12 at line 1 column 352"},
    {"signatures string", Rec::Tx,
     "{\"signatures\":\"abc\",\"account_keys\":[" K32
     "],\"instructions\":[{\"program_id_index\":0,\"accounts\":[0],\"data\":[1,2,3]}],\"nonce\":5}",
     422, "signatures: invalid type: string \"abc\", expected a sequence at line 1 column 19"},
    {"signatures null", Rec::Tx,
     "{\"signatures\":null,\"account_keys\":[" K32
     "],\"instructions\":[{\"program_id_index\":0,\"accounts\":[0],\"data\":[1,2,3]}],\"nonce\":5}",
     422, "signatures: invalid type: null, expected a sequence at line 1 column 18"},
    {"instruction number", Rec::Tx,
     "{\"signatures\":[" SIG64 "],\"account_keys\":[" K32 "],\"instructions\":[5],\"nonce\":5}", 422,
     "instructions[0]: invalid type: integer `5`, expected struct CompiledInstruction at line 1 column 246"},
    {"instruction array of 2", Rec::Tx,
     "{\"signatures\":[" SIG64 "],\"account_keys\":[" K32 "],\"instructions\":[[0,[0]]],\"nonce\":5}", 422,
     "instructions[0]: invalid length 2, expected struct CompiledInstruction with 3 elements at line 1 "
     "column 252"},
    {"instruction missing data", Rec::Tx,
     "{\"signatures\":[" SIG64 "],\"account_keys\":[" K32
     "],\"instructions\":[{\"program_id_index\":0,\"accounts\":[0]}],\"nonce\":5}",
     422, "instructions[0]: missing field `data` at line 1 column 282"},
    {"instruction duplicate", Rec::Tx,
     "{\"signatures\":[" SIG64 "],\"account_keys\":[" K32
     "],\"instructions\":[{\"data\":[],\"data\":[]}],\"nonce\":5}",
     422, "instructions[0]: duplicate field `data` at line 1 column 262"},
    {"list needs comma", Rec::Tx, "{\"signatures\":[[1,2}", 400,
     "signatures[0]: expected `,` or `]` at line 1 column 20"},
    {"object trailing comma", Rec::Tx, "{\"nonce\":1,}", 400, "trailing comma at line 1 column 12"},
    {"missing colon", Rec::Tx, "{\"nonce\" 1}", 400, "nonce: expected `:` at line 1 column 10"},
    {"bare key", Rec::Tx, "{nonce:1}", 400, "key must be a string at line 1 column 2"},
    {"missing comma", Rec::Tx, "{\"nonce\":1 \"a\":2}", 400, "expected `,` or `}` at line 1 column 12"},
    {"control char", Rec::Tx,
     "{\"x\":\"a\x01"
     "\"}",
     400, "x: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
    {"invalid escape in key", Rec::Tx, "{\"\\q\":1}", 400, "invalid escape at line 1 column 4"},
    {"open string", Rec::Tx, "{\"abc", 400, "EOF while parsing a string at line 1 column 5"},
    {"open list in skipped", Rec::Tx, "{\"x\":[1,2", 400, "x: EOF while parsing a list at line 1 column 9"},
    {"line counting", Rec::Tx,
     "{\n\"signatures\":[],\n\"account_keys\":[],\n\"instructions\":[],\n\"nonce\":-1}", 422,
     "nonce: invalid value: integer `-1`, expected u64 at line 5 column 10"},
    {"127 nested in skipped", Rec::Tx,
     std::string("{\"x\":") + OPEN127 + CLOSE127 +
         ",\"signatures\":[" SIG64 "],\"account_keys\":[" K32
         "],\"instructions\":[{\"program_id_index\":0,\"accounts\":[0],\"data\":[1,2,3]}],\"nonce\":5}",
     200, ""},
    {"128 nested in skipped", Rec::Tx,
     std::string("{\"x\":") + OPEN127 + "[" + CLOSE127 +
         "],\"signatures\":[" SIG64 "],\"account_keys\":[" K32
         "],\"instructions\":[{\"program_id_index\":0,\"accounts\":[0],\"data\":[1,2,3]}],\"nonce\":5}",
     400, "x: recursion limit exceeded at line 1 column 133"},
    {"objects nested in skipped", Rec::Tx,
     std::string("{\"x\":") + OBJ128 + "1" + END128 +
         ",\"signatures\":[" SIG64 "],\"account_keys\":[" K32
         "],\"instructions\":[{\"program_id_index\":0,\"accounts\":[0],\"data\":[1,2,3]}],\"nonce\":5}",
     400, "x: recursion limit exceeded at line 1 column 641"},
    {"unknown keys skipped twice", Rec::Tx,
     "{\"signatures\":[" SIG64 "],\"account_keys\":[" K32
     "],\"instructions\":[{\"program_id_index\":0,\"accounts\":[0],\"data\":[1,2,3]}],\"nonce\":5,\"foo\":1,"
     "\"foo\":{\"a\":[1,{\"b\":null}],\"c\":\"\\ud800\"}}",
     200, ""},
    {"trailing whitespace", Rec::Tx,
     "{\"signatures\":[" SIG64 "],\"account_keys\":[" K32
     "],\"instructions\":[{\"program_id_index\":0,\"accounts\":[0],\"data\":[1,2,3]}],\"nonce\":5}  \n",
     200, ""},
    {"second value", Rec::Tx,
     "{\"signatures\":[" SIG64 "],\"account_keys\":[" K32
     "],\"instructions\":[{\"program_id_index\":0,\"accounts\":[0],\"data\":[1,2,3]}],\"nonce\":5}{}",
     400, "trailing characters at line 1 column 310"},
    {"signal ok", Rec::Signal,
     "{\"id\":\"s1\",\"strategy_id\":\"st\",\"symbol\":\"SOL\",\"decision\":\"BUY\",\"confidence\":1,"
     "\"timestamp\":7,\"provider_pubkey\":" K32 ",\"signature\":[1,2]}",
     200, ""},
    {"signal key hex", Rec::Signal,
     "{\"id\":\"s1\",\"strategy_id\":\"st\",\"symbol\":\"SOL\",\"decision\":\"BUY\",\"confidence\":1,"
     "\"timestamp\":7,\"provider_pubkey\":\"00ff\",\"signature\":[1,2]}",
     422,
     "provider_pubkey: invalid type: string \"00ff\", expected an array of length 32 at line 1 column 115"},
    {"signal confidence string", Rec::Signal,
     "{\"id\":\"s1\",\"strategy_id\":\"st\",\"symbol\":\"SOL\",\"decision\":\"BUY\",\"confidence\":\"x\","
     "\"timestamp\":7,\"provider_pubkey\":" K32 ",\"signature\":[1,2]}",
     422, "confidence: invalid type: string \"x\", expected f64 at line 1 column 78"},
    {"signal id number", Rec::Signal,
     "{\"id\":5,\"strategy_id\":\"st\",\"symbol\":\"SOL\",\"decision\":\"BUY\",\"confidence\":1,"
     "\"timestamp\":7,\"provider_pubkey\":" K32 ",\"signature\":[1,2]}",
     422, "id: invalid type: integer `5`, expected a string at line 1 column 7"},
    {"signal symbol number", Rec::Signal,
     "{\"id\":\"a\\tb\",\"strategy_id\":\"st\",\"symbol\":7,\"decision\":\"BUY\",\"confidence\":1,"
     "\"timestamp\":7,\"provider_pubkey\":" K32 ",\"signature\":[1,2]}",
     422, "symbol: invalid type: integer `7`, expected a string at line 1 column 42"},
    {"signal missing signature", Rec::Signal,
     "{\"id\":\"s1\",\"strategy_id\":\"st\",\"symbol\":\"SOL\",\"decision\":\"BUY\",\"confidence\":1,"
     "\"timestamp\":7,\"provider_pubkey\":" K32 "}",
     422, "missing field `signature` at line 1 column 175"},
    {"signal array of 7", Rec::Signal, "[\"a\",\"b\",\"c\",\"d\",0.5,1," K32 "]", 422,
     "invalid length 7, expected struct StrategySignal with 8 elements at line 1 column 89"},
    {"signal array of 8", Rec::Signal, "[\"a\",\"b\",\"c\",\"d\",0.5,1," K32 ",[]]", 200, ""},
    {"signal debug string", Rec::Signal,
     "{\"id\":\"s1\",\"strategy_id\":\"st\",\"symbol\":\"SOL\",\"decision\":\"\\\"q\\u0001\",\"confidence\":"
     "1,\"timestamp\":\"7\",\"provider_pubkey\":" K32 ",\"signature\":[1,2]}",
     422, "timestamp: invalid type: string \"7\", expected u64 at line 1 column 98"},
    {"signal lone surrogate", Rec::Signal,
     "{\"id\":\"\\ud800\",\"strategy_id\":\"st\",\"symbol\":\"SOL\",\"decision\":\"BUY\",\"confidence\":1,"
     "\"timestamp\":7,\"provider_pubkey\":" K32 ",\"signature\":[1,2]}",
     400, "id: unexpected end of hex escape at line 1 column 14"},
    {"signal trailing surrogate first", Rec::Signal,
     "{\"id\":\"\\udc00\",\"strategy_id\":\"st\",\"symbol\":\"SOL\",\"decision\":\"BUY\",\"confidence\":1,"
     "\"timestamp\":7,\"provider_pubkey\":" K32 ",\"signature\":[1,2]}",
     400, "id: lone leading surrogate in hex escape at line 1 column 13"},
    {"signal quoted escapes", Rec::Signal,
     "{\"id\":\"s1\",\"strategy_id\":\"\\\"a\\u0007\\\\\",\"symbol\":\"SOL\",\"decision\":\"BUY\","
     "\"confidence\":1,\"timestamp\":\"\\\"a\\u0007\\\\\",\"provider_pubkey\":" K32 ",\"signature\":[1,2]}",
     422, "timestamp: invalid type: string \"\\\"a\\u{7}\\\\\", expected u64 at line 1 column 111"},
    {"bridge without optionals", Rec::Bridge,
     "{\"folded_proof\":\"00\",\"target_slot\":1,\"amount\":2,\"receiver\":\"ab\",\"bridge_lock_hash\":"
     "\"cd\"}",
     200, ""},
    {"bridge array of 5", Rec::Bridge, "[\"00\",1,2,\"ab\",\"cd\"]", 422,
     "invalid length 5, expected struct BridgeVerifyRequest with 8 elements at line 1 column 20"},
    {"bridge array of 8", Rec::Bridge, "[\"00\",1,2,\"ab\",\"cd\",null,null,null]", 200, ""},
    {"bridge duplicate after null", Rec::Bridge,
     "{\"folded_proof\":\"00\",\"target_slot\":1,\"amount\":2,\"receiver\":\"ab\",\"bridge_lock_hash\":"
     "\"cd\",\"merkle_root\":null,\"merkle_root\":\"aa\"}",
     422, "duplicate field `merkle_root` at line 1 column 120"},
    {"bridge proof entry", Rec::Bridge,
     "{\"folded_proof\":\"00\",\"target_slot\":1,\"amount\":2,\"receiver\":\"ab\",\"bridge_lock_hash\":"
     "\"cd\",\"merkle_proof\":[1]}",
     422, "merkle_proof[0]: invalid type: integer `1`, expected a string at line 1 column 105"},
    {"bridge missing amount", Rec::Bridge,
     "{\"folded_proof\":\"00\",\"target_slot\":1,\"receiver\":\"ab\",\"bridge_lock_hash\":\"cd\"}", 422,
     "missing field `amount` at line 1 column 77"},
    {"bridge leaf negative", Rec::Bridge,
     "{\"folded_proof\":\"00\",\"target_slot\":1,\"amount\":2,\"receiver\":\"ab\",\"bridge_lock_hash\":"
     "\"cd\",\"leaf_index\":-2}",
     422, "leaf_index: invalid value: integer `-2`, expected u64 at line 1 column 103"},
};

// Brings three parsers with different record types down to one result type, so that one table can
// hold rows for them together. The decoded record is dropped and the fault is passed on unchanged;
// the values are checked in later tests.
std::expected<void, JsonFault> parse(Rec rec, std::string_view body) {
    switch (rec) {
        case Rec::Tx: {
            auto r = parse_transaction_json(body);
            if (!r) return std::unexpected(r.error());
            return {};
        }
        case Rec::Signal: {
            auto r = parse_strategy_signal_json(body);
            if (!r) return std::unexpected(r.error());
            return {};
        }
        case Rec::Bridge: {
            auto r = parse_bridge_verify_request_json(body);
            if (!r) return std::unexpected(r.error());
            return {};
        }
    }
    return {};
}

TEST(HttpJsonBody, RefusalTable) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        auto r = parse(c.record, c.body);
        if (c.status == 200) {
            EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text);
            continue;
        }
        ASSERT_FALSE(r.has_value());
        const Response resp = json_refusal(r.error());
        EXPECT_EQ(resp.status, c.status);
        // The prefix follows the expected status, not the returned one, so that a row with the
        // wrong kind of fault fails on the text as well.
        const std::string prefix = c.status == 400
                                       ? "Failed to parse the request body as JSON: "
                                       : "Failed to deserialize the JSON body into the target type: ";
        EXPECT_EQ(std::string(resp.body()), prefix + c.description);
        ASSERT_EQ(resp.headers.size(), 1u);
        EXPECT_EQ(resp.headers[0].value, "text/plain; charset=utf-8");
    }
}

// Both ways of writing a record are tried: an object with named fields in free order, and an array
// whose places stand for the fields in fixed order. The two optional fields come last in the
// array, so it may have four, five or six places.
TEST(HttpJsonBody, TransactionFormsAndDefaults) {
    // Object form without the optional fields: false and twelve zero bytes.
    auto tx = parse_transaction_json(R"({"nonce":9,"instructions":[[2,[0,1],[]]],"account_keys":[)" K32
                                     R"(],"signatures":[[1,2,3]]})");
    // Asserted before the record is dereferenced below. The streamed text is evaluated only when
    // the check fails, so error() is not called on a result that holds a record.
    ASSERT_TRUE(tx) << tx.error().text;
    EXPECT_EQ(tx->nonce, 9u);
    EXPECT_FALSE(tx->is_encrypted);
    // Extra parentheses, because the macro would otherwise split at the comma in the template
    // arguments.
    EXPECT_EQ(tx->threshold_nonce, (std::array<uint8_t, 12>{}));
    ASSERT_EQ(tx->signatures.size(), 1u);
    // Three bytes are accepted: the length of a signature is not the reader's concern, unlike that
    // of a key.
    EXPECT_EQ(tx->signatures[0], (core::Bytes{1, 2, 3}));
    ASSERT_EQ(tx->account_keys.size(), 1u);
    EXPECT_EQ(tx->account_keys[0][31], 7);
    ASSERT_EQ(tx->instructions.size(), 1u);
    // The instruction was given as [2,[0,1],[]], which maps to program index, accounts and data in
    // that order.
    EXPECT_EQ(tx->instructions[0].program_id_index, 2);
    EXPECT_EQ(tx->instructions[0].accounts, (core::Bytes{0, 1}));
    EXPECT_TRUE(tx->instructions[0].data.empty());

    // Array form with four, five and six places; instructions in object form inside.
    auto four = parse_transaction_json(
        R"([[],[],[{"data":[5],"accounts":[],"program_id_index":255}],18446744073709551615])");
    ASSERT_TRUE(four) << four.error().text;
    // Read exactly, down to the last digit; one more would exceed u64 and be refused as a
    // floating-point number, as a table row shows.
    EXPECT_EQ(four->nonce, UINT64_MAX);
    // The top of the u8 range, with the fields given in reverse order.
    EXPECT_EQ(four->instructions[0].program_id_index, 255);
    auto five = parse_transaction_json("[[],[],[],0,true]");
    ASSERT_TRUE(five) << five.error().text;
    EXPECT_TRUE(five->is_encrypted);
    auto six = parse_transaction_json("[[],[],[],0,false,[1,2,3,4,5,6,7,8,9,10,11,12]]");
    ASSERT_TRUE(six) << six.error().text;
    EXPECT_EQ(six->threshold_nonce[11], 12);

    // Keys are compared after unescaping; unknown keys of any shape are skipped.
    auto esc = parse_transaction_json(
        " {\"non\\u0063e\" : 3 , "
        "\"signatures\":[],\"account_keys\":[],\"instructions\":[],\"x\":[{\"y\":-1.5e3}]}\n");
    ASSERT_TRUE(esc) << esc.error().text;
    // Hexadecimal 63 is the letter c, so the escaped key reads nonce. A comparison of the raw text
    // would have skipped it as unknown and reported the field missing.
    EXPECT_EQ(esc->nonce, 3u);
}

// Checks the values of the two other records, which the refusal table throws away, and the ways in
// which the bridge request's optional fields can be left out.
TEST(HttpJsonBody, SignalAndBridgeRecords) {
    auto s = parse_strategy_signal_json(R"({"id":"a\"b","strategy_id":"","symbol":"\u00e9","decision":"BUY",)"
                                        R"("confidence":1,"timestamp":4,"provider_pubkey":)" K32
                                        R"(,"signature":[]})");
    ASSERT_TRUE(s) << s.error().text;
    EXPECT_EQ(s->id, "a\"b");
    // The escape for code point E9 becomes its two UTF-8 bytes.
    EXPECT_EQ(s->symbol, "\xc3\xa9");
    // A whole number is accepted for a floating-point field, while the reverse, 1.5 for the u64
    // nonce, is refused.
    EXPECT_EQ(s->confidence, 1.0);
    EXPECT_EQ(s->timestamp, 4u);

    auto b = parse_bridge_verify_request_json(
        R"({"folded_proof":"","target_slot":1,"amount":2,"receiver":"r","bridge_lock_hash":"h"})");
    ASSERT_TRUE(b) << b.error().text;
    // Left out and null mean the same for these three fields: both give an empty optional, as the
    // last case below confirms.
    EXPECT_FALSE(b->merkle_proof);
    EXPECT_FALSE(b->merkle_root);
    EXPECT_FALSE(b->leaf_index);

    // In array form the optional fields have no default: the table refuses five places, so an
    // absent value has to be written as null. This differs from a transaction, whose array may
    // stop after four.
    auto full = parse_bridge_verify_request_json(R"(["p",1,2,"r","h",["aa","bb"],"cc",7])");
    ASSERT_TRUE(full) << full.error().text;
    EXPECT_EQ(full->merkle_proof, (std::vector<std::string>{"aa", "bb"}));
    EXPECT_EQ(full->merkle_root, "cc");
    EXPECT_EQ(full->leaf_index, 7u);

    // A null leaves the field empty yet counts as having been given: the table refuses a second
    // merkle_root that follows a null one.
    auto nulls = parse_bridge_verify_request_json(
        R"({"folded_proof":"","target_slot":1,"amount":2,"receiver":"r","bridge_lock_hash":"h","merkle_proof":null,"merkle_root":null,"leaf_index":null})");
    ASSERT_TRUE(nulls) << nulls.error().text;
    EXPECT_FALSE(nulls->merkle_proof || nulls->merkle_root || nulls->leaf_index);
}

// A value passes if its type is application and its subtype is json or ends in +json, compared
// without regard to case. Parameters have to be well formed: a charset without a value fails, as
// do the rows with a control character and with non-ASCII bytes.
TEST(HttpJsonBody, ContentTypeRule) {
    const struct {
        const char* value;  // nullptr: no header
        bool json;
    } cases[] = {
        {nullptr, false},
        {"text/plain", false},
        {"application/json", true},
        {"application/json; charset=utf-8", true},
        {"application/json;charset=\"utf-8\"", true},
        {"APPLICATION/JSON", true},
        {"Application/Json", true},
        {"application/vnd.api+json", true},
        {"application/problem+JSON", true},
        {"application/jsonx", false},
        {"application/x-json", false},
        {"text/json", false},
        {"application", false},
        {"application/", false},
        {"application/json; charset", false},
        {"application/json\x01", false},
        {"application/json \xc3\xa9", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(none)");
        // Keeps the text alive for the call, which takes a pointer to a string. A missing header
        // is passed as a null pointer, apart from a header that is present but empty.
        std::string v = c.value ? c.value : "";
        EXPECT_EQ(is_json_content_type(c.value ? &v : nullptr), c.json);
    }
    Request req;
    req.headers.push_back({"content-type", "text/plain"});
    // A body that would decode, so the refusal can come from the header alone.
    req.body = "[[],[],[],1]";
    auto r = decode_transaction_json(req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 415u);
    EXPECT_EQ(r.error().body(), "Expected request with `Content-Type: application/json`");
    req.headers[0].value = "application/json";
    EXPECT_TRUE(decode_transaction_json(req));
}

TEST(HttpJsonBody, FloatTexts) {
    const struct {
        double v;
        const char* text;
    } cases[] = {
        {1.0, "1.0"},
        {0.25, "0.25"},
        {-2.5, "-2.5"},
        {1e-7, "1e-7"},
        {1e-5, "0.00001"},
        {1.5e-6, "1.5e-6"},
        {100.0, "100.0"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1.5e16, "1.5e16"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {12.34, "12.34"},
        {0.1, "0.1"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {5e-324, "5e-324"},
        {18446744073709551616.0, "1.8446744073709552e19"},
    };
    // The same forms appear in refusals: a nonce of 1e2 is reported as 100.0, and one of 2 to the
    // power of 64 as 1.8446744073709552e19.
    for (const auto& c : cases) EXPECT_EQ(core::format_f64(c.v), c.text) << c.text;
}

}  // namespace
}  // namespace vorn::node::http

namespace vorn::node::http {
namespace {

// Mixes an instruction in array form with one in object form, both optional fields and a skipped
// member with nested values, so that cuts and edits land in many parts of the reader. It must end
// in its closing brace: with a blank after it, the longest cut would be a valid body and the next
// test would fail.
const std::string kValidTx =
    "{\"signatures\":[[1,2]],\"account_keys\":[" K32
    "],\"instructions\":[[0,[0],[1]],{\"program_id_index\":1,"
    "\"accounts\":[],\"data\":[]}],\"nonce\":5,\"is_encrypted\":false,\"skip\":{\"a\":[true,null,\"s\\n\"]},"
    "\"threshold_nonce\":[0,0,0,0,0,0,0,0,0,0,0,0]}";

// Guards the difference between a body that was cut off and one that is wrong: a prefix breaks off
// before the outer object is closed, so the reader has to run out of input before it can find
// another fault.
TEST(HttpJsonBody, EveryCutOfAValidBodyIsAnEndOfInputFault) {
    ASSERT_TRUE(parse_transaction_json(kValidTx));
    for (size_t n = 0; n < kValidTx.size(); ++n) {
        auto r = parse_transaction_json(std::string_view(kValidTx).substr(0, n));
        ASSERT_FALSE(r) << n;
        // The fault is marked as syntax even where a required field is also missing, since the end
        // of the input is met first.
        EXPECT_TRUE(r.error().syntax) << n << ": " << r.error().text;
        // The rest of the message names what was open, such as a value, string, list or object,
        // and so varies with the cut.
        EXPECT_NE(r.error().text.find("EOF while parsing"), std::string::npos) << n << ": " << r.error().text;
        EXPECT_EQ(json_refusal(r.error()).status, 400u);
    }
}

// Compares two runs instead of expecting a given outcome, since an edit may leave the body valid,
// for instance when it lands in the text of the skipped member.
TEST(HttpJsonBody, ArbitraryBytesNeverBreakTheReader) {
    // Byte flips and splices of a valid body: every outcome is a record or a fault with a
    // position, the same on a second run.
    uint64_t state = 0x9e3779b97f4a7c15ull;
    // A xorshift generator with a fixed seed, so that a failing body comes up again on the next
    // run. The state must not be zero, because shifts and exclusive-ors would keep it zero.
    auto next = [&] {
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
        return state;
    };
    // Characters that matter to a JSON reader: brackets, separators, escapes, digits and letters
    // from the literals, and with them a control character and a byte that cannot occur in UTF-8.
    const std::string alphabet = "{}[],:\"\\-.eE0123456789tfnu \n\x01\xff";
    for (int i = 0; i < 4000; ++i) {
        std::string body = kValidTx;
        // One to four edits, few enough that long stretches of the body stay intact and the reader
        // can get past the first characters.
        const int edits = 1 + static_cast<int>(next() % 4);
        for (int e = 0; e < edits; ++e) {
            // The remainder is defined because the body cannot become empty: an edit replaces a
            // character or adds one.
            const size_t at = next() % body.size();
            const char c = alphabet[next() % alphabet.size()];
            if (next() % 2)
                body[at] = c;
            else
                body.insert(at, 1, c);
        }
        auto a = parse_transaction_json(body);
        auto b = parse_transaction_json(body);
        ASSERT_EQ(a.has_value(), b.has_value());
        if (!a) {
            EXPECT_EQ(a.error(), b.error());
            EXPECT_NE(a.error().text.find(" at line "), std::string::npos) << a.error().text;
        }
    }
}

}  // namespace
}  // namespace vorn::node::http
