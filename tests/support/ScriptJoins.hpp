#pragma once
// Two parts of what the user said, in the writing systems a dictation comes in, as a recogniser's
// segments or chunks or a revision's fragment meet: whatever joins them puts one space between them
// only where words meet that are both written with spaces between them. No first part ends a sentence
// in ASCII punctuation and no second part repeats the first's last word, so that every join leaves
// the parts as they are.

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
};

}  // namespace sorvano::test
