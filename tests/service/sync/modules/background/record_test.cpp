// The wallpaper record: file references, equality by layout, and the merge of workspaces.
#include <string>

#include <gtest/gtest.h>

#include "service/sync/modules/background/data.h"
#include "support/temp_dir.h"

namespace bg = talvex::service::sync::modules::background;

namespace {

// A decode failure is recorded with EXPECT, since gtest's ASSERT macros need a void function, and
// the partly filled record is still returned. Parse is not called here, so the references in the
// record are just those spelled out in the JSON; tests that want them built from the URI fields
// call Parse themselves.
bg::Data Decode(const std::string& json) {
  bg::Data d;
  auto st = d.Decode(json);
  EXPECT_TRUE(st) << json << ": " << (st ? "" : st.error().Text());
  return d;
}

// The values are passed by position and all three are strings, so swapping two of them still
// compiles. The order is URI, cloud name, digest, the same as in the encoded form.
bg::File F(std::string uri, std::string name, std::string md5) { return {std::move(uri), std::move(name), std::move(md5)}; }

// Renders the list as "name:md5@uri " per entry, so expected strings end with a space. An absent
// list gives "null" and an empty one gives "", which keeps the two cases apart in a failed
// comparison.
std::string URIs(const bg::Data& d) {
  std::string out;
  if (!d.Workspace) return "null";
  for (const auto& f : *d.Workspace) out += f.CloudName + ":" + f.Md5 + "@" + f.URI + " ";
  return out;
}

TEST(BackgroundRecord, BytesInDeclaredOrder) {
  // Unset strings encode as "" while absent lists, maps and references encode as null. No key is
  // left out, so the comparison of whole strings also pins the key order.
  EXPECT_EQ(bg::Data().Encode(),
            R"({"version":"","greeter_background":"","background_uris":null,"slide_show":"","slide_show_config":null,"wallpaper_uris":null,"workspace":null,"greeter":null,"wallpaper":null})");
  // The input differs from the canonical form on purpose: the slide show keys come as b, a, the
  // workspace entry starts with md5, and there are unknown keys at both levels ("x" and
  // "unknown").
  const std::string full =
      R"({"version":"2.0","greeter_background":"file:///g.png","background_uris":["file:///a.png"],"slide_show":"",)"
      R"("slide_show_config":{"b":"2","a":"1"},"wallpaper_uris":{"w":"/w.png"},)"
      R"("workspace":[{"md5":"m","uri":"file:///a.png","cloud_name":"workspace0","x":1}],"greeter":{"uri":"file:///g.png","cloud_name":"greeter","md5":"g"},)"
      R"("wallpaper":{"w":{"uri":"/w.png","cloud_name":"w","md5":"wm"}},"unknown":true})";
  // Map keys come out sorted, reference fields in the fixed order uri, cloud_name, md5, and the
  // unknown keys are gone. Decoding and encoding a record therefore normalises it and does not
  // preserve foreign fields.
  EXPECT_EQ(Decode(full).Encode(),
            R"({"version":"2.0","greeter_background":"file:///g.png","background_uris":["file:///a.png"],"slide_show":"",)"
            R"("slide_show_config":{"a":"1","b":"2"},"wallpaper_uris":{"w":"/w.png"},)"
            R"("workspace":[{"uri":"file:///a.png","cloud_name":"workspace0","md5":"m"}],"greeter":{"uri":"file:///g.png","cloud_name":"greeter","md5":"g"},)"
            R"("wallpaper":{"w":{"uri":"/w.png","cloud_name":"w","md5":"wm"}}})");
  // The first five inputs are valid JSON with a wrong type in one known field, such as an object
  // where the workspace list belongs; the last is truncated JSON. Both kinds must fail the decode.
  for (const char* bad : {R"({"workspace":{}})", R"({"greeter":[]})", R"({"wallpaper":{"w":1}})",
                          R"({"slide_show_config":{"a":1}})", R"({"background_uris":"x"})", "{"}) {
    // A fresh record per input keeps anything a failed decode left behind from affecting the next
    // case.
    bg::Data d;
    EXPECT_FALSE(d.Decode(bad)) << bad;
  }
}

TEST(BackgroundRecord, URIPath) {
  const struct {
    const char* uri;
    const char* path;
  } cases[] = {{"/usr/share/a.jpg", "/usr/share/a.jpg"}, {"file:///home/u/a.jpg", "/home/u/a.jpg"}, {"", ""}, {"abc", ""}};
  for (const auto& c : cases) EXPECT_EQ(bg::URIPath(c.uri), c.path) << c.uri;
}

TEST(BackgroundParse, BuildsReferencesFromTheURIs) {
  talvex::test::TempDir dir;
  // The one image in this record that is created on disk, so its reference can carry a real
  // digest.
  const auto one = dir.Write("one.jpg", "1");  // md5("1")
  // Five background URIs go in, but only workspace0 to workspace3 are expected below: "/e.jpg"
  // gets no reference.
  auto d = Decode(R"({"background_uris":["file://)" + one.string() +
                  R"(","/nowhere/b.jpg","/c.jpg","/d.jpg","/e.jpg"],"wallpaper_uris":{"sea":"/x/sea.png"},"greeter_background":"/g/gg.png"})");
  d.Parse();
  // Where the file cannot be read, the Md5 field holds the file name instead: "/nowhere/b.jpg"
  // gives "b.jpg". Code that uses Md5 must not assume it is a hex digest.
  EXPECT_EQ(URIs(d), "workspace0:c4ca4238a0b923820dcc509a6f75849b@file://" + one.string() +
                         " workspace1:b.jpg@/nowhere/b.jpg workspace2:c.jpg@/c.jpg workspace3:d.jpg@/d.jpg ");
  ASSERT_TRUE(d.Greeter);
  EXPECT_EQ(d.Greeter->CloudName, "greeter");
  EXPECT_EQ(d.Greeter->Md5, "gg.png");
  ASSERT_TRUE(d.Wallpapers);
  // The cloud name of a common wallpaper is its map key, "sea", and not the file name "sea.png".
  EXPECT_EQ(d.Wallpapers->at("sea").CloudName, "sea");

  // A record with its workspace list and greeter is left as it is.
  const std::string kept =
      R"({"greeter_background":"/g.png","background_uris":["/a.png"],"workspace":[{"uri":"/z.png","cloud_name":"workspace0","md5":"z"}],"greeter":{"uri":"/g.png","cloud_name":"greeter","md5":"g"}})";
  // The URI list says "/a.png" and the workspace entry "/z.png", so a Parse that rebuilt existing
  // references would change the encoded bytes and be caught.
  auto k = Decode(kept);
  const std::string before = k.Encode();
  k.Parse();
  EXPECT_EQ(k.Encode(), before);

  // No greeter background: an empty greeter reference.
  auto none = Decode(R"({"background_uris":["/a.png"]})");
  none.Parse();
  // The reference must be present and empty, not absent; the ASSERT also guards the dereference on
  // the next line.
  ASSERT_TRUE(none.Greeter);
  EXPECT_TRUE(none.Greeter->Empty());
}

// The receiver is the local record and the argument the cache, and the direction matters: in the
// row with "only", a wallpaper that just the local record has does not make the two unequal. Rows
// without a version give both sides the same empty label, so they get past the label check and
// test the greeter alone.
TEST(BackgroundEqual, ByLayout) {
  const struct {
    const char* local;
    const char* cache;
    bool equal;
  } cases[] = {
      {R"({"version":"1.0"})", R"({"version":"2.0"})", false},
      // 1.0 with slide shows: only the slide show counts.
      {R"({"version":"1.0","slide_show":"s","workspace":[{"cloud_name":"workspace0","md5":"a"}],"greeter":{"md5":"x"}})",
       R"({"version":"1.0","slide_show":"s","workspace":[{"cloud_name":"workspace0","md5":"b"}],"greeter":{"md5":"y"}})", true},
      {R"({"version":"1.0","slide_show":"s"})", R"({"version":"1.0","slide_show":"t"})", false},
      {R"({"version":"1.0","slide_show":"s"})", R"({"version":"1.0"})", false},
      {R"({"version":"1.0","workspace":[{"uri":"/a","cloud_name":"workspace0","md5":"a"}]})",
       R"({"version":"1.0","workspace":[{"uri":"/other","cloud_name":"workspace0","md5":"a"}]})", true},
      {R"({"version":"1.0","workspace":[{"cloud_name":"workspace0","md5":"a"}]})",
       R"({"version":"1.0","workspace":[{"cloud_name":"workspace0","md5":"b"}]})", false},
      {R"({"version":"1.0","workspace":[{"cloud_name":"workspace0","md5":"a"}]})", R"({"version":"1.0","workspace":[]})", false},
      // 2.0: the maps and the common wallpapers; workspaces are not compared.
      {R"({"version":"2.0","slide_show_config":{"a":"1"}})", R"({"version":"2.0","slide_show_config":{"a":"2"}})", false},
      {R"({"version":"2.0","slide_show_config":{}})", R"({"version":"2.0"})", true},
      {R"({"version":"2.0","wallpaper_uris":{"w":"/1"}})", R"({"version":"2.0","wallpaper_uris":{"w":"/2"}})", false},
      {R"({"version":"2.0","wallpaper":{"w":{"cloud_name":"w","md5":"1"},"only":{"md5":"x"}}})",
       R"({"version":"2.0","wallpaper":{"w":{"cloud_name":"w","md5":"1"}}})", true},
      {R"({"version":"2.0","wallpaper":{"w":{"cloud_name":"w","md5":"1"}}})",
       R"({"version":"2.0","wallpaper":{"w":{"cloud_name":"w","md5":"2"}}})", false},
      {R"({"version":"2.0","workspace":[{"md5":"a"}]})", R"({"version":"2.0","workspace":[{"md5":"b"}]})", true},
      // The greeter, whatever the layout; a missing greeter is a reference to nothing.
      {R"({"version":"2.0","greeter":{"cloud_name":"greeter","md5":"1"}})",
       R"({"version":"2.0","greeter":{"cloud_name":"greeter","md5":"2"}})", false},
      {R"({"greeter":{"cloud_name":"greeter","md5":"1"}})", R"({})", false},
      {R"({"greeter":{}})", R"({"greeter":null})", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Decode(c.local).Equal(Decode(c.cache)), c.equal) << c.local << " vs " << c.cache;
  }
}

// Workspaces position by position. a2 is the same image as a at another path; b2 is another
// image than a (changed on another machine).
TEST(BackgroundMerge, Workspaces) {
  // The digest tells images apart and the path does not: a and a2 share digest A, while b, x and y
  // share the cloud name workspace1 but are three different images.
  const auto a = F("/l/a.jpg", "workspace0", "A");
  const auto a2 = F("/c/a.jpg", "workspace0", "A");
  const auto b = F("/l/b.jpg", "workspace1", "B");
  const auto c = F("/l/c.jpg", "workspace2", "C");
  const auto x = F("/l/x.jpg", "workspace1", "X");
  const auto y = F("/c/y.jpg", "workspace1", "Y");
  const auto new0 = F("/c/new.jpg", "workspace0", "N");
  const struct {
    bg::FileList local, cache, cloud;
    std::string merged;
  } cases[] = {
      // L = [a, b, c], K = [a, x], C = [a', y] -> [a' with a's path, b, c].
      {{a, b, c}, {a, x}, {a2, y}, "workspace0:A@/l/a.jpg workspace1:B@/l/b.jpg workspace2:C@/l/c.jpg "},
      // Every cloud entry with a''s path takes a's path.
      {{a}, {a}, {a2, F("/c/a.jpg", "workspace1", "A")}, "workspace0:A@/l/a.jpg workspace1:A@/l/a.jpg "},
      // Unchanged here, changed elsewhere: the cloud's new image stays as the cloud has it.
      {{a, b}, {a, b}, {new0, b}, "workspace0:N@/c/new.jpg workspace1:B@/l/b.jpg "},
      // Changed here.
      {{x}, {a}, {new0}, "workspace1:X@/l/x.jpg "},
      // Entries of the cloud beyond the local list stay.
      {{a}, {a}, {a2, y}, "workspace0:A@/l/a.jpg workspace1:Y@/c/y.jpg "},
      // A cache without workspaces: every local entry is taken.
      {{a, b}, {}, {new0}, "workspace0:A@/l/a.jpg workspace1:B@/l/b.jpg "},
  };
  // First row traced: at position 0 the digests of local and cache are both A, so the cloud's
  // entry stays and takes the local path. At position 1 local B differs from cached X, so b
  // replaces y. Position 2 lies beyond the cache and counts as changed, so c is appended.
  for (const auto& t : cases) {
    bg::Data l, k, cl;
    l.Workspace = t.local;
    k.Workspace = t.cache;
    cl.Workspace = t.cloud;
    // The cloud record is the receiver and is changed in place. Both arguments have the same type,
    // so swapping local and cache would compile and reverse the meaning of "changed here".
    cl.Merge(l, k);
    EXPECT_EQ(URIs(cl), t.merged);
    // None of the three records had BackgroundURIs set, so the list seen here was derived from the
    // merged workspaces. The calls to front() below need at least one merged entry, which each row
    // provides; a row with an empty result would need its own check.
    ASSERT_TRUE(cl.BackgroundURIs);
    EXPECT_EQ(cl.BackgroundURIs->size(), cl.Workspace->size());
    EXPECT_EQ(cl.BackgroundURIs->front(), cl.Workspace->front().URI);
  }
}

TEST(BackgroundMerge, SettingsGreeterAndLabel) {
  auto local = Decode(R"({"version":"2.0","slide_show":"s","slide_show_config":{"a":"1"},"wallpaper_uris":{"w":"/l/w.png"},)"
                      R"("wallpaper":{"w":{"uri":"/l/w.png","cloud_name":"w","md5":"W"}},"greeter":{"uri":"/l/g.png","cloud_name":"greeter","md5":"G"}})");
  // The cached greeter has another path but the same digest G, so it counts as unchanged. The
  // cache has no slide show or maps, which makes the local ones count as changed.
  auto cache = Decode(R"({"version":"1.0","greeter":{"uri":"/old/g.png","cloud_name":"greeter","md5":"G"}})");
  // The keys "z" and "v" exist only here and are missing from the merged result: a changed map
  // replaces the cloud's map whole and is not merged key by key.
  auto cloud = Decode(R"({"version":"1.0","slide_show_config":{"z":"9"},"wallpaper_uris":{"v":"/c/v.png"},)"
                      R"("greeter":{"uri":"/c/g.png","cloud_name":"greeter","md5":"G"}})");
  cloud.Merge(local, cache);
  // The local label wins; changed maps and slide show are taken; the unchanged greeter, the same image
  // in the cloud, takes the local path.
  EXPECT_EQ(cloud.Encode(),
            R"({"version":"2.0","greeter_background":"","background_uris":null,"slide_show":"s","slide_show_config":{"a":"1"},)"
            R"("wallpaper_uris":{"w":"/l/w.png"},"workspace":null,"greeter":{"uri":"/l/g.png","cloud_name":"greeter","md5":"G"},)"
            R"("wallpaper":{"w":{"uri":"/l/w.png","cloud_name":"w","md5":"W"}}})");

  // Greeter cases.
  const auto g = F("/l/g.png", "greeter", "G");
  const auto g2 = F("/l/g2.png", "greeter", "G2");
  const auto other = F("/c/o.png", "greeter", "O");
  // An absent greeter is written as std::nullopt. Each row expects a greeter to remain, so an
  // empty URI after the merge would mean that it was lost.
  const struct {
    std::optional<bg::File> local, cache, cloud;
    std::string uri_after;        // "" = no greeter
    std::string background_after;
  } cases[] = {
      {g, g, other, "/c/o.png", ""},   // unchanged here, another image in the cloud: stays, fetched later
      {g, g, std::nullopt, "/l/g.png", ""},
      {g2, g, other, "/l/g2.png", ""},  // changed here
      {g, std::nullopt, other, "/l/g.png", "/l/g.png"},  // new here
      {std::nullopt, g, other, "/c/o.png", ""},  // nothing here: unchanged
  };
  // GreeterBackground starts empty in all three records, so a value in it can come only from
  // Merge. That is expected just where the cache had no greeter; in the other rows the reference
  // may change while this field stays empty.
  for (const auto& t : cases) {
    bg::Data l, k, c;
    l.Greeter = t.local;
    k.Greeter = t.cache;
    c.Greeter = t.cloud;
    c.Merge(l, k);
    EXPECT_EQ(c.Greeter ? c.Greeter->URI : "", t.uri_after);
    EXPECT_EQ(c.GreeterBackground, t.background_after);
  }
}

TEST(BackgroundGenCache, URIFieldsFromReferencesAndLocalLabel) {
  // Each URI field holds "/old" and disagrees with the references, and the wallpaper map even has
  // another key, "x". This shows that GenCache rebuilds the fields from the references and drops
  // stale entries.
  auto cloud = Decode(R"({"version":"1.0","greeter_background":"/old","background_uris":["/old"],"wallpaper_uris":{"x":"/old"},)"
                      R"("workspace":[{"uri":"file:///n/0.png"},{"uri":"file:///n/1.png"}],"greeter":{"uri":"file:///n/g.png"},)"
                      R"("wallpaper":{"w":{"uri":"file:///n/w.png"}}})");
  // The local record has nothing but a label, so everything else in the result must come from the
  // cloud record.
  auto local = Decode(R"({"version":"2.0"})");
  // GenCache changes the cloud record itself and returns a reference to it, which lets a caller
  // chain Encode() onto the call. Binding with auto& avoids a copy; with plain auto the address
  // check below would fail.
  auto& out = cloud.GenCache(local);
  EXPECT_EQ(&out, &cloud);
  EXPECT_EQ(cloud.Encode(),
            R"({"version":"2.0","greeter_background":"file:///n/g.png","background_uris":["file:///n/0.png","file:///n/1.png"],)"
            R"("slide_show":"","slide_show_config":null,"wallpaper_uris":{"w":"file:///n/w.png"},)"
            R"("workspace":[{"uri":"file:///n/0.png","cloud_name":"","md5":""},{"uri":"file:///n/1.png","cloud_name":"","md5":""}],)"
            R"("greeter":{"uri":"file:///n/g.png","cloud_name":"","md5":""},"wallpaper":{"w":{"uri":"file:///n/w.png","cloud_name":"","md5":""}}})");
  // With the label kept, the next comparison of the same settings is equal.
  EXPECT_TRUE(Decode(R"({"version":"2.0","wallpaper_uris":{"w":"file:///n/w.png"},"greeter":{"uri":"/else"}})").Equal(cloud));
}

}  // namespace
