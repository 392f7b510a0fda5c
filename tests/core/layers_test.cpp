/* The direction of the includes between the folders of src/: layers only
 * point down.  The bottom layer (model/) includes nothing of the layers
 * above it, and no part of the core includes the R binding or R's headers,
 * so that the core builds without R. */
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

struct Include {
  fs::path file; /* the source file, relative to src/ */
  int line;
  std::string target; /* as written */
  bool angled;
  fs::path resolved; /* the included file relative to src/, or empty outside src/ */
  std::string folder; /* its folder under src/ ("." for src/ itself), or "" */
};

/* Where a quoted include of `from` lands, relative to src/: beside the file
 * first, then from src/, as the compiler's include path has it; empty for
 * a file outside src/. */
fs::path resolve(const fs::path &src, const fs::path &from, const std::string &target)
{
  const fs::path root = fs::weakly_canonical(src);
  for (const fs::path &base : {(src / from).parent_path(), src}) {
    const fs::path p = fs::weakly_canonical(base / target);
    if (!fs::exists(p))
      continue;
    const fs::path rel = p.lexically_relative(root);
    if (rel.empty() || *rel.begin() == "..")
      return {};
    return rel;
  }
  return {};
}

std::string folder_of(const fs::path &rel)
{
  if (rel.empty())
    return "";
  return std::distance(rel.begin(), rel.end()) > 1 ? rel.begin()->string() : ".";
}

/* Every #include of the .cpp and .h files directly in src/<folder>. */
std::vector<Include> includes_of(const fs::path &src, const std::string &folder)
{
  static const std::regex directive(R"(^\s*#\s*include\s*([<"])([^">]+)[">])");
  std::vector<Include> out;
  for (const auto &entry : fs::directory_iterator(src / folder)) {
    const fs::path ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h"))
      continue;
    const fs::path rel = entry.path().lexically_relative(src).lexically_normal();
    std::ifstream in(entry.path());
    std::string text;
    for (int line = 1; std::getline(in, text); ++line) {
      std::smatch m;
      if (!std::regex_search(text, m, directive))
        continue;
      const bool angled = m[1] == "<";
      const std::string target = m[2];
      const fs::path to = angled ? fs::path() : resolve(src, rel, target);
      out.push_back({rel, line, target, angled, to, folder_of(to)});
    }
  }
  return out;
}

/* The folders of src/ that hold sources (src/ itself as "."). */
std::vector<std::string> folders_of(const fs::path &src)
{
  std::vector<std::string> out{"."};
  for (const auto &entry : fs::directory_iterator(src))
    if (entry.is_directory())
      out.push_back(entry.path().filename().string());
  return out;
}

bool is_r_header(const std::string &target)
{
  static const std::regex r_header(R"(^(R[A-Za-z_]*\.h|R_ext/.*|Rcpp.*)$)");
  return std::regex_match(target, r_header);
}

std::string where(const Include &inc)
{
  return inc.file.string() + ":" + std::to_string(inc.line) + " includes " +
         (inc.angled ? "<" : "\"") + inc.target + (inc.angled ? ">" : "\"");
}

/* The R binding: src/r/ and the library's own entry points beside it. */
bool in_binding(const fs::path &file)
{
  return *file.begin() == "r" || file == "rozuz.cpp";
}

/* The rules, on the includes of one folder; the breaches, one a line.  The
 * binding includes the core's one public header, not its module headers,
 * so that what the core offers a host is what that header declares. */
std::vector<std::string> breaches(const fs::path &src, const std::string &folder)
{
  std::vector<std::string> out;
  for (const Include &inc : includes_of(src, folder)) {
    if (in_binding(inc.file)) {
      if (!inc.angled && !inc.resolved.empty() && inc.folder != "r" &&
          inc.resolved != "rozuz.h")
        out.push_back(where(inc) + ": the binding sees the core only through rozuz.h");
      continue;
    }
    if (folder == "model" && !inc.angled && !inc.folder.empty() && inc.folder != "model")
      out.push_back(where(inc) + ": the model layer includes a layer above it");
    if (!inc.angled && inc.folder == "r")
      out.push_back(where(inc) + ": the core includes the R binding");
    if (inc.angled && is_r_header(inc.target))
      out.push_back(where(inc) + ": the core includes an R header");
  }
  return out;
}

std::string joined(const std::vector<std::string> &lines)
{
  std::string s;
  for (const std::string &l : lines)
    s += l + "\n";
  return s;
}

struct TempTree {
  fs::path root;
  TempTree()
  {
    root = fs::temp_directory_path() / ("rozuz-layers-" + std::to_string(::getpid()));
    fs::remove_all(root);
  }
  ~TempTree() { fs::remove_all(root); }
  void write(const std::string &rel, const std::string &text) const
  {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << text;
  }
};

} // namespace

TEST(Layers, TheTreeKeepsItsIncludesPointingDown)
{
  const fs::path src = ROZUZ_SRC_DIR;
  /* a scan that reads nothing would pass anything */
  ASSERT_TRUE(fs::exists(src / "model" / "model.h")) << src;
  bool saw_own = false;
  for (const Include &inc : includes_of(src, "model"))
    saw_own = saw_own || inc.folder == "model";
  ASSERT_TRUE(saw_own) << "no include of src/model/ resolved to src/model/";

  for (const std::string &folder : folders_of(src))
    EXPECT_EQ(joined(breaches(src, folder)), "") << "in src/" << folder;
}

TEST(Layers, EveryWayOfWritingABreachIsFound)
{
  TempTree t;
  t.write("model/model.h", "");
  t.write("model/ok.cpp", "#include \"model.h\"\n#include \"../model/model.h\"\n"
                          "#include <cmath>\n#include \"lua.hpp\"\n");
  t.write("traj/traj.h", "");
  t.write("flows/map.h", "");
  t.write("r/handles.h", "");
  t.write("model/up.cpp", "#include \"../traj/traj.h\"\n"
                          "  #  include \"traj/traj.h\"\n"
                          "#include \"../flows/map.h\"\n"
                          "#include \"../r/handles.h\"\n"
                          "#include <Rinternals.h>\n");
  t.write("traj/bad.cpp", "#include \"../model/model.h\"\n#include \"r/handles.h\"\n"
                          "#include <R_ext/Utils.h>\n#include <R.h>\n");
  t.write("r/binding.cpp", "#include <Rinternals.h>\n#include \"handles.h\"\n"
                           "#include \"../rozuz.h\"\n#include \"../traj/traj.h\"\n");
  t.write("rozuz.cpp", "#include \"r/handles.h\"\n#include \"model/model.h\"\n");
  t.write("rozuz.h", "#include \"traj/traj.h\"\n#include <Rinternals.h>\n");

  const std::vector<std::string> model = breaches(t.root, "model");
  const std::vector<std::string> up = {
      "model/up.cpp:1 includes \"../traj/traj.h\": the model layer includes a layer above it",
      "model/up.cpp:2 includes \"traj/traj.h\": the model layer includes a layer above it",
      "model/up.cpp:3 includes \"../flows/map.h\": the model layer includes a layer above it",
      "model/up.cpp:4 includes \"../r/handles.h\": the model layer includes a layer above it",
      "model/up.cpp:4 includes \"../r/handles.h\": the core includes the R binding",
      "model/up.cpp:5 includes <Rinternals.h>: the core includes an R header"};
  EXPECT_EQ(joined(model), joined(up));

  EXPECT_EQ(joined(breaches(t.root, "traj")),
            "traj/bad.cpp:2 includes \"r/handles.h\": the core includes the R binding\n"
            "traj/bad.cpp:3 includes <R_ext/Utils.h>: the core includes an R header\n"
            "traj/bad.cpp:4 includes <R.h>: the core includes an R header\n");
  EXPECT_EQ(joined(breaches(t.root, "r")),
            "r/binding.cpp:4 includes \"../traj/traj.h\": the binding sees the core only "
            "through rozuz.h\n");
  /* directory order is the file system's: compare as a set */
  std::vector<std::string> top = breaches(t.root, ".");
  std::sort(top.begin(), top.end());
  EXPECT_EQ(joined(top),
            "rozuz.cpp:2 includes \"model/model.h\": the binding sees the core only through "
            "rozuz.h\n"
            "rozuz.h:2 includes <Rinternals.h>: the core includes an R header\n");
}
