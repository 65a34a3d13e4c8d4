/*
 * Holds the fixed wording of transcripts in several languages and converts between codes and that
 * wording. One direction turns a language, direction or mode code into text for a chosen label
 * language; the other recognises a label in whichever language it was written. Both use the same
 * heading table, so a changed label is no longer recognised in text that carries the old one. The
 * tables are constant, and unknown label languages fall back to English.
 */
#include "transcript/labels.h"

#include <array>

#include <fmt/format.h>

#include "text/unicode.h"

namespace parlanto::transcript {

namespace {

// Filled by position, so the four label sets must list their texts in the same order as the fields
// of HeaderLabels; two swapped texts would still compile.
constexpr HeaderLabels kEnglish{
    "Parlanto Meeting Transcript/Subtitles",
    "Date",
    "Source Language",
    "Target Language",
    "Meeting Source",
    "Time",
    "Privacy",
    "Stored locally only. Not synced to cloud. See Settings for disclaimer.",
    "Language changed",
    "Segments",
    "Duration",
};
constexpr HeaderLabels kChinese{
    "Parlanto 会议脚本/字幕",
    "日期",
    "源语言",
    "目标语言",
    "会议来源",
    "时间",
    "隐私说明",
    "仅存储于本机，未同步到云端。详见设置中的免责声明。",
    "语言切换",
    "段落数",
    "时长",
};
constexpr HeaderLabels kJapanese{
    "Parlanto 会議記録/字幕",
    "日付",
    "ソース言語",
    "ターゲット言語",
    "会議ソース",
    "時刻",
    "プライバシー",
    "ローカルのみに保存。クラウド同期なし。設定の免責事項を参照。",
    "言語切替",
    "セグメント数",
    "時間",
};
constexpr HeaderLabels kGerman{
    "Parlanto Meeting-Skript/Untertitel",
    "Datum",
    "Quellsprache",
    "Zielsprache",
    "Meeting-Quelle",
    "Zeit",
    "Datenschutz",
    "Nur lokal gespeichert. Keine Cloud-Synchronisierung. Siehe Haftungsausschluss in den Einstellungen.",
    "Sprachwechsel",
    "Segmente",
    "Dauer",
};

// One row per heading language; row 0 (English) is the fallback.
struct HeadingRow {
    std::string_view lang;
    std::string_view listen;
    std::string_view speak;
    std::array<std::string_view, 4> modes;  // live, confirm, safe, type
    std::string_view unconfirmed;
    std::string_view multiple;  // the name of "mul"
};

// The index here is the index into HeadingRow::modes, so reordering the codes means reordering the
// modes in every row.
constexpr std::array<std::string_view, 4> kModeCodes{"live", "confirm", "safe", "type"};

// Keep the count equal to the rows listed. With too few rows the rest would be filled with empty
// strings, and is_direction_label would then accept empty text.
constexpr std::array<HeadingRow, 8> kHeadings{{
    {"en",
     "Other person",
     "Me",
     {"Live send", "Confirm before sending", "Safety review", "Typed"},
     "Unconfirmed",
     "Multiple languages"},
    {"zh", "对方说", "我说", {"实时发送", "发送前确认", "安全审阅", "打字"}, "尚未确认", "多种语言"},
    {"ja", "相手", "自分", {"リアルタイム送信", "送信前確認", "安全確認", "入力"}, "未確定", "複数の言語"},
    {"ko", "상대방", "나", {"실시간 전송", "전송 전 확인", "안전 검토", "입력"}, "미확정", "여러 언어"},
    {"es",
     "Otra persona",
     "Yo",
     {"Envío en tiempo real", "Confirmar antes de enviar", "Revisión segura", "Escrito"},
     "Sin confirmar",
     "Varios idiomas"},
    {"de",
     "Andere Person",
     "Ich",
     {"Live senden", "Vor dem Senden bestätigen", "Sicherheitsprüfung", "Getippt"},
     "Unbestätigt",
     "Mehrere Sprachen"},
    {"fr",
     "Interlocuteur",
     "Moi",
     {"Envoi en direct", "Confirmer avant l\u2019envoi", "Vérification sécurisée", "Saisi"},
     "Non confirmé",
     "Plusieurs langues"},
    {"pt",
     "Outra pessoa",
     "Eu",
     {"Envio em tempo real", "Confirmar antes de enviar", "Revisão segura", "Digitado"},
     "Não confirmado",
     "Vários idiomas"},
}};

// Matches the code exactly, without folding case or region. The reference points into the constant
// table and stays valid.
const HeadingRow& heading_row(std::string_view lang) {
    for (const auto& row : kHeadings)
        if (row.lang == lang) return row;
    return kHeadings[0];
}

// Language names: columns en (fallback), zh, ja, de.
struct NameRow {
    std::string_view code;
    std::array<std::string_view, 4> names;
};

constexpr std::array<NameRow, 10> kNames{{
    {"en", {"English", "英文", "英語", "Englisch"}},
    {"zh", {"Chinese", "中文", "中国語", "Chinesisch"}},
    {"ja", {"Japanese", "日语", "日本語", "Japanisch"}},
    {"ko", {"Korean", "韩语", "韓国語", "Koreanisch"}},
    {"es", {"Spanish", "西班牙语", "スペイン語", "Spanisch"}},
    {"de", {"German", "德语", "ドイツ語", "Deutsch"}},
    {"fr", {"French", "法语", "フランス語", "Französisch"}},
    {"pt", {"Portuguese", "葡萄牙语", "ポルトガル語", "Portugiesisch"}},
    {"auto", {"Auto-detect", "自动检测", "自動検出", "Automatisch erkennen"}},
    {"", {"Unspecified", "未指定", "未指定", "Nicht angegeben"}},
}};

// Other label languages get the English names, even those with a heading row of their own: "fr"
// shown for "ko" is "French".
std::size_t name_column(std::string_view lang) {
    if (lang == "zh") return 1;
    if (lang == "ja") return 2;
    if (lang == "de") return 3;
    return 0;
}

// An empty result means the code is unknown; display_language_label relies on that to fall back to
// the code itself.
std::string_view name_of(std::string_view code, std::string_view label_lang) {
    for (const auto& row : kNames)
        if (row.code == code) return row.names[name_column(label_lang)];
    return {};
}

}  // namespace

const HeaderLabels& header_labels(std::string_view label_lang) {
    if (label_lang == "zh") return kChinese;
    if (label_lang == "ja") return kJapanese;
    if (label_lang == "de") return kGerman;
    return kEnglish;
}

std::string segment_heading(std::string_view label_lang, std::string_view direction,
                            std::optional<std::string_view> mode) {
    const HeadingRow& row = heading_row(label_lang);
    // Anything but "speak" counts as the other side, and the mode is then ignored.
    if (direction != "speak") return std::string(row.listen);
    if (mode) {
        // For "en", "speak" and "safe" this gives "Me · Safety review"; an unknown mode leaves
        // just "Me".
        for (std::size_t i = 0; i < kModeCodes.size(); ++i)
            if (*mode == kModeCodes[i]) return fmt::format("{} \u00b7 {}", row.speak, row.modes[i]);
    }
    return std::string(row.speak);
}

std::string unconfirmed_original(std::string_view label_lang, std::string_view text) {
    // The table knows only "zh", so "zh-Hans" would otherwise get the English wording.
    const HeadingRow& row = heading_row(label_lang == "zh-Hans" ? std::string_view("zh") : label_lang);
    return fmt::format("[{}] {}", row.unconfirmed, text);
}

std::string display_language_label(std::string_view code, std::string_view label_lang) {
    const std::string_view trimmed = text::trim(code);
    if (trimmed.empty()) return std::string(name_of("", label_lang));
    // A lower-case copy for the lookup only; trimmed keeps the caller's spelling for the fallback.
    // It also owns the characters that lookup views.
    std::string key(trimmed);
    for (char& c : key)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Handled apart because kNames has no such row; the wording comes from the heading table,
    // which covers more label languages.
    if (key == "mul") return std::string(heading_row(label_lang).multiple);
    std::string_view lookup = key;
    // Folds regional forms of these two languages: " ZH-TW " becomes "zh" and shows as
    // "Chinesisch" for "de". Other codes need an exact match, so "en-US" is returned as it stands.
    if (lookup.size() > 1 && lookup != "auto") {
        if (lookup.starts_with("zh"))
            lookup = "zh";
        else if (lookup.starts_with("pt"))
            lookup = "pt";
    }
    // The blank row is reached only through an empty code, handled above.
    if (!lookup.empty()) {
        if (auto name = name_of(lookup, label_lang); !name.empty()) return std::string(name);
    }
    return std::string(trimmed);
}

// Compares the whole text, so the bare "Me" matches but "Me · Typed" does not; a combined heading
// has to be split before the call.
bool is_direction_label(std::string_view text) {
    for (const auto& row : kHeadings)
        if (text == row.listen || text == row.speak) return true;
    return false;
}

bool is_speak_label(std::string_view text) {
    for (const auto& row : kHeadings)
        if (text == row.speak) return true;
    return false;
}

// The first match wins. Spanish and Portuguese share "Confirmar antes de enviar", which is
// harmless because both hold it at the same index and so give "confirm". The returned view refers
// to a constant, not to the argument.
std::optional<std::string_view> mode_code_for_label(std::string_view text) {
    for (const auto& row : kHeadings)
        for (std::size_t i = 0; i < kModeCodes.size(); ++i)
            if (text == row.modes[i]) return kModeCodes[i];
    return std::nullopt;
}

}  // namespace parlanto::transcript
