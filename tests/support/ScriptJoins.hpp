#pragma once
// Two parts of what the user said, in the writing systems a dictation comes in, as a recogniser's
// segments or chunks or a revision's fragment meet: whatever joins them puts one space between them
// where words meet that are both written with spaces between them, whatever the first ends in (a
// letter, a symbol, an emoji, a spaced dash), unless it ends in what holds on to the next word (an
// opening bracket or quote, a hyphen or slash against its word, a sign that opens the word after it)
// or the second begins with the ending of the first's word ("'s", "n't"). No first part ends a sentence in
// ASCII punctuation and no second part repeats the first's last word, so that every join leaves the
// parts as they are.

namespace sorvano::test {

struct ScriptJoin {
    const char* name;
    const char* first;
    const char* second;
    bool spaced;
};

inline constexpr ScriptJoin kScriptJoins[] = {
    {"Latin", "the quick brown", "fox jumps", true},
    {"Cyrillic", "Привет мир", "как дела", true},
    {"Cyrillic after Latin", "Hello", "мир", true},
    {"Korean", "안녕하세요", "감사합니다", true},
    {"Latin after Korean", "안녕하세요", "OK", true},
    {"Chinese after an ideographic full stop", "你好。", "谢谢。", false},
    {"Chinese", "我们今天", "去公园", false},
    {"Japanese after an ideographic full stop", "こんにちは。", "ありがとうございます。", false},
    {"Japanese, kanji after kana", "東京に", "行きます", false},
    {"Thai", "สวัสดีครับ", "ขอบคุณครับ", false},
    {"Latin after Chinese", "我用", "Python", false},
    {"Chinese after Latin", "I said", "你好", false},
    {"Chinese after a Latin word in Chinese text", "我用 Python", "写代码", false},
    {"a comma after Latin", "Hello", ", world", false},
    // A symbol, an emoji or a spaced dash ends a word as a letter does.
    {"after a per cent sign", "the rate rose by 5%", "and then fell", true},
    {"after a spaced per cent sign", "une hausse de 10 %", "cette année", true},
    {"after a euro sign", "Das kostet 5 €", "und mehr", true},
    {"after a degree sign", "it is 20°", "outside", true},
    {"after a number sign", "I write C#", "and Java", true},
    {"after an ampersand", "salt &", "pepper", true},
    {"after a registered sign", "Acme®", "products", true},
    {"after an emoji", "great 👍", "see you", true},
    {"after a spaced dash", "I went home –", "then I slept", true},
    {"after a spaced hyphen", "I went home -", "then I slept", true},
    {"after a straight quote that closes", "he said \"hello\"", "and left", true},
    {"after a German closing quote", "er sagte „hallo“", "und ging", true},
    {"a comma after a per cent sign", "it rose 5%", ", then fell", false},
    // What holds on to the next word keeps it: a hyphen, dash or slash against its word, an opening
    // bracket or quote.
    {"after a hyphen", "a well-", "known fact", false},
    {"after a dash against its word", "I went home—", "then I slept", false},
    {"after a slash", "read and/", "or write", false},
    {"after an opening bracket", "as noted (", "see below", false},
    {"after an opening square bracket", "the list [", "one two", false},
    {"after a straight quote that opens", "he said \"", "hello there", false},
    {"after an opening guillemet", "il a dit «", "bonjour", false},
    {"after an inverted question mark", "y dijo ¿", "qué tal", false},
    // A sign that opens the word after it holds on to it: "@" and "#" before a name, a sign before an
    // amount; the same signs ending an amount or a word, or before a word, leave the next one apart.
    {"after a dollar sign before an amount", "it costs $", "5", false},
    {"after a dollar sign against a word before an amount", "it costs US$", "20", false},
    {"after a plus sign before a number", "call me on +", "44 20", false},
    {"after a number sign before a name", "follow #", "sorvano", false},
    {"after an at sign before a name", "ask @", "john", false},
    {"after an at sign in an address", "john@", "example.com", false},
    {"a number after a euro sign after an amount", "Das kostet 5 €", "10 Mal", true},
    {"a number after a plus sign between numbers", "2 +", "3 is five", true},
    {"a word after a dollar sign", "paid in $", "or euros", true},
    // The ending of a contraction or a possessive goes with its word; a word or a quotation that begins
    // with an apostrophe stands apart.
    {"a possessive", "John", "'s car", false},
    {"a contraction", "do", "n't", false},
    {"a contraction with a typographic apostrophe", "we", "’ll see", false},
    {"a word that begins with an apostrophe", "tell", "'em now", true},
    {"a quotation in single quotes", "he said", "'hello there'", true},
    {"after a single quote that opens", "he said '", "hello there", false},
    // Symbols and emoji say nothing of the writing: beside Chinese, Japanese and Thai, no space.
    {"Chinese after a per cent sign in Chinese", "价格上涨了5%", "然后下降", false},
    {"Chinese after an emoji in Chinese", "很好👍", "再见", false},
    {"Latin after an emoji in Chinese", "很好👍", "see you", false},
    {"Chinese after a number sign in Latin", "I write C#", "和Java", false},
    {"Chinese after an emoji in Latin", "great 👍", "再见", false},
    {"Japanese after a euro sign", "コーヒーは5€", "です", false},
    {"Thai after a per cent sign", "ราคาขึ้น 5%", "ครับ", false},
    {"Korean after a per cent sign", "가격이 5%", "올랐다", true},
};

}  // namespace sorvano::test
