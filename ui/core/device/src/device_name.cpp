/*
 * Builds a random two-word device name in the language of a locale tag. The tag is reduced to a
 * key, the key selects an entry of a word table, and two independent draws pick an adjective and a
 * noun from it. The entry also carries separator and word order, so the code that joins the words
 * needs no knowledge of languages. Draws range from 0 to 31 and index the lists directly, so each
 * list must hold at least 32 words, and words beyond the 32nd would never be drawn. The table is
 * built on first use and only read afterwards.
 */
#include <pelvane/ui/device/device_name.hpp>

#include <openssl/rand.h>

#include <QHash>

#include <cstdlib>

namespace pelvane::ui::device {

namespace {

// Splits at every single space, so a word cannot contain one, and a doubled or trailing space
// would add an empty word. Where a list runs over several string literals, the compiler joins
// them, so each piece but the last must end in a space to keep two words from merging.
DeviceNameWords entry(const char* adjectives, const char* nouns, const char* separator, bool adjectiveFirst) {
    return {QString::fromUtf8(adjectives).split(' '), QString::fromUtf8(nouns).split(' '),
            QString::fromUtf8(separator), adjectiveFirst};
}

// The static local is initialised once, on the first call, even if several threads arrive
// together. It is never changed afterwards, which keeps references to its entries valid for
// callers.
const QHash<QString, DeviceNameWords>& table() {
    // Any adjective can meet any noun, so the words must agree in every pairing. The German list,
    // for example, combines masculine adjective forms such as Sanfter with masculine nouns such as
    // Bach. Japanese and both Chinese entries have an empty separator because their words are
    // written without a space.
    static const QHash<QString, DeviceNameWords> words = {
        {"en", entry("Amber Bright Calm Clear Clever Cozy Gentle Golden Happy Kind Lively Lucky Mellow Misty Nimble "
                     "Quiet Silver Soft Solar Starry Sunny Swift Velvet Warm Wild Wise Young Brave Fresh Vivid Serene "
                     "Radiant",
                     "Brook Cedar Cloud Comet Coral Cove Dune Fern Forest Garden Harbor Hearth Island Lake Maple Meadow "
                     "Moon Ocean Pine River Sail Sky Stone Spruce Summit Terrace Vale Willow Wind Woodland Wren Zephyr",
                     " ", true)},
        {"ar", entry("رقيق هادئ صاف لطيف دافئ ذهبي فضي سعيد مشرق ساطع وديع حكيم شجاع سريع جميل نقي بهيج ناعم أزرق "
                     "أخضر منير كريم وفي حر نبيل باسم ندي عذب زاهر هانئ مرح بديع",
                     "نهر بحر جبل قمر نجم سحاب نسيم فجر شاطئ بستان ضوء ربيع صيف خريف شتاء غدير سهل تل كوكب برق رعد "
                     "مطر ثلج ندى زهر شجر أرز نخيل صنوبر أفق ينبوع مرفأ",
                     " ", false)},
        {"de", entry("Sanfter Heller Ruhiger Klarer Kluger Warmer Goldener Froher Gütiger Munterer Milder Stiller "
                     "Weicher Silberner Sonniger Schneller Wilder Weiser Junger Mutiger Frischer Leuchtender Heiterer "
                     "Stolzer Freier Lieber Flinker Treuer Sternklarer Blauer Grüner Glücklicher",
                     "Bach Wald Berg See Fluss Stern Mond Himmel Wind Regen Schnee Nebel Baum Ahorn Hain Hafen Strand "
                     "Fels Gipfel Garten Morgen Abend Sommer Frühling Herbst Winter Kiesel Falke Adler Fuchs Bär Komet",
                     " ", true)},
        {"es", entry("Alegre Brillante Sereno Claro Sabio Tranquilo Dorado Feliz Amable Vivo Suave Plateado Soleado "
                     "Veloz Cálido Salvaje Joven Valiente Fresco Radiante Noble Libre Azul Verde Sencillo Fiel Ágil "
                     "Dulce Gentil Tierno Luminoso Sonriente",
                     "Arroyo Bosque Río Lago Mar Cielo Sol Viento Monte Valle Prado Jardín Puerto Cometa Roble Pino "
                     "Cedro Sauce Olivo Arce Faro Camino Horizonte Amanecer Atardecer Trueno Rayo Lucero Manantial "
                     "Volcán Glaciar Oasis",
                     " ", false)},
        {"fr", entry("Agile Brillant Calme Clair Doux Joyeux Sage Serein Paisible Doré Argenté Radieux Vif Tendre "
                     "Léger Libre Fier Noble Fidèle Gentil Tranquille Lumineux Ensoleillé Sauvage Jeune Frais Heureux "
                     "Rapide Aimable Bleu Vert Souriant",
                     "Ruisseau Bois Lac Ciel Soleil Vent Mont Val Pré Jardin Port Chêne Pin Cèdre Saule Érable Phare "
                     "Chemin Horizon Nuage Rocher Sommet Torrent Verger Étang Bosquet Vallon Rivage Glacier Volcan "
                     "Océan Tilleul",
                     " ", false)},
        {"id", entry("Akrab Bahagia Berani Cerah Ceria Damai Gagah Hangat Indah Jernih Lembut Lincah Manis Megah Murni "
                     "Ramah Riang Sejuk Sabar Segar Setia Tenang Teduh Terang Tangkas Anggun Bijak Elok Gemilang Harum "
                     "Mulia Cemerlang",
                     "Arus Bukit Danau Embun Gunung Hutan Kabut Laut Langit Lembah Mentari Ombak Padang Pantai Pelangi "
                     "Pohon Rimba Samudra Sungai Taman Telaga Teluk Tebing Awan Angin Bintang Bulan Cemara Karang Muara "
                     "Pulau Fajar",
                     " ", false)},
        {"ja", entry("穏やかな 明るい 静かな 澄んだ 優しい 温かい 楽しい 輝く 爽やかな 元気な 小さな 大きな 青い 白い "
                     "金色の 銀色の 朝の 夜の 春の 夏の 秋の 冬の 星の 幸せな 素直な 賢い 軽やかな 涼しい 新しい 若い "
                     "柔らかな 眩しい",
                     "小川 森 山 海 空 雲 風 月 星 花 桜 松 湖 川 谷 丘 島 浜 泉 滝 虹 霧 雪 光 庭 港 灯台 草原 竹林 "
                     "朝日 夕日 楓",
                     "", true)},
        {"ko", entry("따스한 밝은 고요한 맑은 상냥한 다정한 즐거운 빛나는 상쾌한 씩씩한 작은 푸른 하얀 금빛 은빛 "
                     "행복한 지혜로운 부드러운 시원한 새로운 젊은 용감한 아름다운 포근한 잔잔한 싱그러운 날쌘 차분한 "
                     "귀여운 향기로운 너그러운 눈부신",
                     "시냇물 숲 산 바다 하늘 구름 바람 달 별 꽃 벚꽃 소나무 호수 강 골짜기 언덕 섬 해변 샘물 폭포 "
                     "무지개 안개 눈송이 햇살 정원 항구 등대 초원 대나무 노을 단풍 새벽",
                     " ", true)},
        {"pt", entry("Alegre Brilhante Sereno Claro Sábio Tranquilo Dourado Feliz Amável Vivo Suave Prateado "
                     "Ensolarado Veloz Cálido Selvagem Jovem Valente Fresco Radiante Nobre Livre Azul Verde Simples "
                     "Fiel Ágil Doce Gentil Terno Luminoso Sorridente",
                     "Arroio Bosque Rio Lago Mar Céu Sol Vento Monte Vale Prado Jardim Porto Cometa Carvalho Pinheiro "
                     "Cedro Salgueiro Ipê Farol Caminho Horizonte Amanhecer Entardecer Trovão Luar Riacho Oceano "
                     "Vulcão Oásis Penhasco Recanto",
                     " ", false)},
        {"ru", entry("Янтарный Светлый Тихий Ясный Мудрый Тёплый Золотой Добрый Весёлый Смелый Мягкий Серебряный "
                     "Солнечный Быстрый Дикий Молодой Свежий Яркий Звёздный Лунный Лесной Морской Снежный Чистый "
                     "Нежный Гордый Вольный Лёгкий Синий Зелёный Спокойный Радостный",
                     "Бор Лес Луг Ручей Берег Ветер Месяц Рассвет Закат Остров Залив Утёс Холм Клён Дуб Кедр Сад "
                     "Причал Маяк Снег Дождь Туман Родник Простор Парус Гром Прибой Ясень Тополь Орёл Сокол Путь",
                     " ", true)},
        {"zh", entry("安宁 明亮 宁静 清澈 温柔 温暖 快乐 闪耀 清新 活泼 金色 银色 晴朗 轻盈 自由 勇敢 聪慧 可爱 悠然 "
                     "灵动 葱郁 蔚蓝 雪白 璀璨 安静 欢喜 恬静 朝气 和煦 皎洁 淡雅 晶莹",
                     "白桦 森林 山峰 大海 天空 云朵 微风 月亮 星辰 花园 樱花 松树 湖泊 河流 山谷 山丘 海岛 沙滩 清泉 "
                     "瀑布 彩虹 晨雾 雪花 阳光 港湾 灯塔 草原 竹林 朝霞 晚霞 枫叶 溪流",
                     "", true)},
        {"zh_hant", entry("安寧 明亮 寧靜 清澈 溫柔 溫暖 快樂 閃耀 清新 活潑 金色 銀色 晴朗 輕盈 自由 勇敢 聰慧 可愛 "
                          "悠然 靈動 蔥郁 蔚藍 雪白 璀璨 安靜 歡喜 恬靜 朝氣 和煦 皎潔 淡雅 晶瑩",
                          "白樺 森林 山峰 大海 天空 雲朵 微風 月亮 星辰 花園 櫻花 松樹 湖泊 河流 山谷 山丘 海島 沙灘 "
                          "清泉 瀑布 彩虹 晨霧 雪花 陽光 港灣 燈塔 草原 竹林 朝霞 晚霞 楓葉 溪流",
                          "", true)},
    };
    return words;
}

// Uniform over 0..31: 256 is a multiple of 32.
int draw32() {
    unsigned char byte = 0;
    if (RAND_bytes(&byte, 1) != 1) std::abort();  // no secure randomness: nothing sound to fall back to
    // The mask keeps the low five bits, so a byte of 200 gives 8. Each result comes from exactly
    // eight byte values (8, 40, 72 and so on up to 232 for the result 8), which makes all results
    // equally likely without drawing again.
    return byte & 31;
}

}  // namespace

QString deviceNameKey(const QString& localeTag) {
    // Unifying the separator and the case first makes zh_TW and zh-tw the same tag, so one split
    // and lower-case comparisons are enough.
    const QStringList subtags = QString(localeTag).replace('_', '-').toLower().split('-');
    // An empty tag splits into one empty subtag, so the key is empty and the lookup later falls
    // back to English.
    const QString first = subtags.value(0);
    if (first == "zh") {
        // The subtag may stand at any position: zh-Hant-TW matches at hant and zh_HK at hk, while
        // zh-CN matches nothing and keeps the key zh.
        for (const QString& s : subtags)
            if (s == "hant" || s == "tw" || s == "hk" || s == "mo") return "zh_hant";
    }
    // The key is not checked against the table here. For pt_BR it is pt, which has a list; a
    // language without one is handled by the lookup.
    return first;
}

const DeviceNameWords& deviceNameWords(const QString& key) {
    const auto& words = table();
    auto it = words.find(key);
    // The English entry is dereferenced without a check, so it must stay in the table. The
    // returned reference points into the static table and is not owned by the caller.
    return it == words.end() ? *words.find("en") : *it;
}

QStringList deviceNameKeys() {
    QStringList keys = table().keys();
    // QHash keeps its keys in no defined order, so sorting is what gives callers the same sequence
    // each time.
    keys.sort();
    return keys;
}

QString generateDeviceName(const QString& localeTag) {
    const DeviceNameWords& words = deviceNameWords(deviceNameKey(localeTag));
    // The two draws are independent, which gives 32 * 32 = 1024 names per language. Names can
    // therefore repeat between devices and must not serve as unique identifiers.
    const QString adjective = words.adjectives.at(draw32());
    const QString noun = words.nouns.at(draw32());
    // With both draws at 0, English gives "Amber Brook", Spanish puts the noun first for "Arroyo
    // Alegre", and Japanese joins the words directly as "穏やかな小川".
    return words.adjectiveFirst ? adjective + words.separator + noun : noun + words.separator + adjective;
}

}  // namespace pelvane::ui::device
