// NSKeyedArchiver archives: the layout we write, hand-built archives read back, and
// malformed archives.
#include <gtest/gtest.h>
#include <plist/plist.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "velorin/ios/dtx/keyed_archive.h"

using namespace velorin::ios;
using namespace velorin::ios::dtx;

namespace {

// Turns a binary archive into one line of XML that can be compared as text. UID nodes come out as
// dictionaries with the single key CF$UID, which is the form that uid() and archive_xml write.
std::string xml_of(const Bytes& bin) {
  plist_t p = nullptr;
  plist_from_bin(reinterpret_cast<const char*>(bin.data()), static_cast<std::uint32_t>(bin.size()), &p);
  EXPECT_TRUE(p);
  char* xml = nullptr;
  std::uint32_t len = 0;
  plist_to_xml(p, &xml, &len);
  // Copies the text, so libplist's buffer and the node tree can be released straight away.
  std::string out(xml, len);
  plist_to_xml_free(xml);
  plist_free(p);
  // Only the body between <plist> and </plist>, without indentation.
  out = out.substr(out.find("<plist"));
  // Drops line breaks and tabs wherever they stand, so expected strings must not contain them.
  // Spaces are kept.
  std::string flat;
  for (char c : out)
    if (c != '\n' && c != '\t') flat += c;
  return flat;
}

// The XML reader keeps {"CF$UID": n} as a dictionary; a binary archive needs real UIDs.
plist_t with_uids(plist_t node) {
  // Builds a new tree and leaves the given one alone. A dictionary becomes a UID only if CF$UID is
  // its single key; one with more keys is rebuilt entry by entry, with its values converted in
  // turn.
  if (plist_get_node_type(node) == PLIST_DICT) {
    plist_t n = plist_dict_get_item(node, "CF$UID");
    if (n && plist_dict_get_size(node) == 1) {
      std::uint64_t v = 0;
      plist_get_uint_val(n, &v);
      return plist_new_uid(v);
    }
    plist_t out = plist_new_dict();
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(node, &it);
    for (;;) {
      char* key = nullptr;
      plist_t item = nullptr;
      plist_dict_next_item(node, it, &key, &item);
      // A null key marks the end of the dictionary. The key is a copy that must be freed each time
      // round, while item still belongs to the source tree.
      if (!key) break;
      // The new dictionary takes over the converted node, so it is not freed here.
      plist_dict_set_item(out, key, with_uids(item));
      free(key);
    }
    free(it);
    return out;
  }
  if (plist_get_node_type(node) == PLIST_ARRAY) {
    plist_t out = plist_new_array();
    for (std::uint32_t i = 0; i < plist_array_get_size(node); ++i)
      plist_array_append_item(out, with_uids(plist_array_get_item(node, i)));
    return out;
  }
  // Plain values are copied, not reused: the result shares no node with the source, and bin_of can
  // free the source while keeping the result.
  return plist_copy(node);
}

// Wraps the body in a property list, parses it, swaps in real UIDs and returns the binary form.
// Handmade archives can be written as readable XML this way and still reach the reader as the
// binary it requires.
Bytes bin_of(const std::string& xml_body) {
  const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\">" + xml_body + "</plist>";
  plist_t p = nullptr;
  plist_from_xml(xml.data(), static_cast<std::uint32_t>(xml.size()), &p);
  EXPECT_TRUE(p) << xml_body;
  // The converted tree is complete on its own, so the parsed one is freed at once and p then names
  // the tree to write.
  plist_t fixed = with_uids(p);
  plist_free(p);
  p = fixed;
  char* bin = nullptr;
  std::uint32_t len = 0;
  plist_to_bin(p, &bin, &len);
  Bytes out(bin, bin + len);
  plist_to_bin_free(bin);
  plist_free(p);
  return out;
}

// Puts the given objects into an archive. An object's number is its position in the list, counted
// from 0. The tests put $null at 0, so the default root of 1 is the first real object.
std::string archive_xml(const std::string& objects, int root = 1) {
  return "<dict><key>$version</key><integer>100000</integer><key>$archiver</key><string>NSKeyedArchiver</string>"
         "<key>$top</key><dict><key>root</key><dict><key>CF$UID</key><integer>" +
         std::to_string(root) + "</integer></dict></dict><key>$objects</key><array>" + objects + "</array></dict>";
}

// Binary mode keeps the bytes unchanged on each platform. A file that can't be opened gives no
// bytes, and its case then fails on the text of the error.
Bytes file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A reference to object n in its XML form. It becomes a real UID only when bin_of converts the
// tree.
std::string uid(int n) { return "<dict><key>CF$UID</key><integer>" + std::to_string(n) + "</integer></dict>"; }

TEST(KeyedArchive, WritesTheKeyedArchiverLayout) {
  // A string or a number is stored directly as object 1, without a class.
  EXPECT_EQ(xml_of(archive("stopLocationSimulation")),
            "<plist version=\"1.0\">" +
                archive_xml("<string>$null</string><string>stopLocationSimulation</string>") + "</plist>");
  EXPECT_EQ(xml_of(archive(37.5)),
            "<plist version=\"1.0\">" + archive_xml("<string>$null</string><real>37.5</real>") + "</plist>");
  // A dictionary is object 1 and holds only references: its key is object 2, its value 3 and its
  // class 4. The class comes last and lists its ancestors too.
  EXPECT_EQ(xml_of(archive(NsDictionary{ns_entry("com.apple.private.DTXConnection", 1)})),
            "<plist version=\"1.0\">" +
                archive_xml("<string>$null</string>"
                            "<dict><key>NS.keys</key><array>" + uid(2) + "</array><key>NS.objects</key><array>" + uid(3) +
                            "</array><key>$class</key>" + uid(4) + "</dict>"
                            "<string>com.apple.private.DTXConnection</string><integer>1</integer>"
                            "<dict><key>$classname</key><string>NSDictionary</string><key>$classes</key><array>"
                            "<string>NSDictionary</string><string>NSObject</string></array></dict>") +
                "</plist>");
}

TEST(KeyedArchive, ReadsHandBuiltArchives) {
  const std::string error_class = "<dict><key>$classname</key><string>NSError</string><key>$classes</key><array>"
                                  "<string>NSError</string><string>NSObject</string></array></dict>";
  // Has no $classes list, and names the mutable variant. The reader must go by $classname alone
  // and treat it as a plain dictionary.
  const std::string dict_class = "<dict><key>$classname</key><string>NSMutableDictionary</string></dict>";
  // An NSError with a user info dictionary, as the device sends a refusal.
  const Bytes error = bin_of(archive_xml(
      "<string>$null</string>"
      "<dict><key>NSCode</key><integer>2</integer><key>NSDomain</key>" + uid(2) + "<key>NSUserInfo</key>" + uid(3) +
      "<key>$class</key>" + uid(7) + "</dict>"
      "<string>DTXMessage</string>"
      "<dict><key>NS.keys</key><array>" + uid(4) + "</array><key>NS.objects</key><array>" + uid(5) +
      "</array><key>$class</key>" + uid(6) + "</dict>"
      "<string>NSLocalizedDescription</string><string>Unable to invoke the selector</string>" +
      dict_class + error_class));
  const NsValue v = unarchive(error);
  ASSERT_TRUE(v.get_if<NsObject>());
  EXPECT_EQ(v.get_if<NsObject>()->class_name, "NSError");
  // The code stands directly in the object while the domain is a reference to object 2. Both must
  // come back as plain values.
  EXPECT_EQ(*v.find("NSCode"), NsValue(2));
  EXPECT_EQ(*v.find("NSDomain"), NsValue("DTXMessage"));
  // The description comes from the user info dictionary, so object 3 and its own references must
  // have been followed as well.
  EXPECT_EQ(describe(v), "Unable to invoke the selector");

  // An NSMutableString, NSData and NSNull inside an NSArray.
  const Bytes mixed = bin_of(archive_xml(
      "<string>$null</string>"
      "<dict><key>NS.objects</key><array>" + uid(2) + uid(4) + uid(6) + uid(0) + "</array><key>$class</key>" + uid(8) +
      "</dict>"
      "<dict><key>NS.string</key><string>text</string><key>$class</key>" + uid(3) + "</dict>"
      "<dict><key>$classname</key><string>NSMutableString</string></dict>"
      "<dict><key>NS.data</key><data>AQID</data><key>$class</key>" + uid(5) + "</dict>"
      "<dict><key>$classname</key><string>NSMutableData</string></dict>"
      "<dict><key>$class</key>" + uid(7) + "</dict>"
      "<dict><key>$classname</key><string>NSNull</string></dict>"
      "<dict><key>$classname</key><string>NSMutableArray</string></dict>"));
  // The last two elements reach null by different ways: one is an object of class NSNull, and the
  // other refers to object 0. Both read back as NsNull.
  EXPECT_EQ(unarchive(mixed), NsValue(NsArray{"text", Bytes{1, 2, 3}, NsNull{}, NsNull{}}));
}

TEST(KeyedArchive, EverythingWeWriteReadsBack) {
  // Covers each kind at its edges: a negative number, an empty string, bytes 0 and 255, empty
  // containers, and containers inside containers.
  const NsValue values[] = {
      NsNull{},
      true,
      std::int64_t{-5},
      -122.419416,
      "",
      "com.apple.instruments.server.services.LocationSimulation",
      Bytes{0, 255},
      NsArray{1, "two", NsArray{}, NsDictionary{}},
      NsDictionary{ns_entry("com.apple.private.DTXBlockCompression", 0), ns_entry("nested", NsArray{2.5})},
  };
  // Compares whole values, so true coming back as the number 1 or a list in another order would be
  // a difference.
  for (const auto& v : values) EXPECT_EQ(unarchive(archive(v)), v);
}

TEST(KeyedArchive, MalformedArchivesAreErrorsWithAText) {
  const std::string array_class = "<dict><key>$classname</key><string>NSArray</string></dict>";
  struct Case {
    const char* name;
    Bytes data;
    const char* text;
  };
  // The cases go from the outside in: the file format, the archive's own keys, the references,
  // then the objects. In the reference case there are three objects, $null, the array and its
  // class, so 9 is out of range. The truncated one has the right first eight bytes and fails only
  // when parsed. The array that holds itself has valid references throughout, so only the depth
  // limit stops it.
  const Case cases[] = {
      {"empty", {}, "not a binary property list"},
      {"XML", Bytes{'<', '?', 'x', 'm', 'l', ' ', ' ', ' ', ' '}, "not a binary property list"},
      {"truncated binary", Bytes{'b', 'p', 'l', 'i', 's', 't', '0', '0', 0x08}, "not a readable"},
      {"not a dictionary", bin_of("<array/>"), "not a dictionary"},
      {"another archiver", bin_of("<dict><key>$archiver</key><string>Other</string></dict>"), "not an NSKeyedArchiver"},
      {"no objects", bin_of("<dict><key>$archiver</key><string>NSKeyedArchiver</string></dict>"), "no $objects"},
      {"root out of range", bin_of(archive_xml("<string>$null</string>", 5)), "refers to object 5 of 1"},
      {"reference out of range",
       bin_of(archive_xml("<string>$null</string><dict><key>NS.objects</key><array>" + uid(9) +
                          "</array><key>$class</key>" + uid(2) + "</dict>" + array_class)),
       "refers to object 9 of 3"},
      {"class without a name",
       bin_of(archive_xml("<string>$null</string><dict><key>$class</key>" + uid(2) + "</dict><dict/>")),
       "class has no name"},
      {"array without its list",
       bin_of(archive_xml("<string>$null</string><dict><key>$class</key>" + uid(2) + "</dict>" + array_class)),
       "no NS.objects list"},
      {"unequal dictionary lists",
       bin_of(archive_xml("<string>$null</string><dict><key>NS.keys</key><array>" + uid(3) +
                          "</array><key>NS.objects</key><array/><key>$class</key>" + uid(2) +
                          "</dict><dict><key>$classname</key><string>NSDictionary</string></dict><string>k</string>")),
       "unequal key and value lists"},
      {"an array that holds itself",
       bin_of(archive_xml("<string>$null</string><dict><key>NS.objects</key><array>" + uid(1) +
                          "</array><key>$class</key>" + uid(2) + "</dict>" + array_class)),
       "nested deeper than 64 levels"},
      // libplist aborts the process when it reads such a key (a UTF-16 key "\u00e9\0x").
      {"a key holding NUL",
       file_bytes(VELORIN_TEST_SOURCE_DIR "/fuzz/corpus/keyed_archive/regression_nul_key_utf16"),
       "key holding a NUL character"},
  };
  for (const auto& c : cases) {
    try {
      unarchive(c.data);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const DeviceError& e) {
      // Looks for a part of the text, so the wording around it may change.
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << c.name << ": " << e.what();
    }
  }
}

TEST(KeyedArchive, SharedReferencesCannotExpandWithoutEnd) {
  // Object n is an array holding object n+1 twice: 20 levels would be 2^20 objects.
  std::string objects = "<string>$null</string>";
  // Objects 1 to 20 are the arrays, so the last one refers to 21, the leaf, and all use 22 as
  // their class. Twenty levels stay under the depth limit of 64, which leaves the count of objects
  // as the limit that must act.
  for (int n = 1; n <= 20; ++n)
    objects += "<dict><key>NS.objects</key><array>" + uid(n + 1) + uid(n + 1) + "</array><key>$class</key>" + uid(22) +
               "</dict>";
  // The order fixes the numbers: the leaf has to be 21 and the class 22 to match the references
  // above.
  objects += "<string>leaf</string><dict><key>$classname</key><string>NSArray</string></dict>";
  try {
    // The archive itself is small, with 23 objects. Only following the shared references makes it
    // grow, so the size of the input can't be what is refused.
    unarchive(bin_of(archive_xml(objects)));
    ADD_FAILURE() << "accepted";
  } catch (const DeviceError& e) {
    EXPECT_STREQ(e.what(), "keyed archive expands to more than 100000 objects");
  }
}

}  // namespace
