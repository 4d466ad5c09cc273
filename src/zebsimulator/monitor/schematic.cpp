#include "zebsimulator/monitor/schematic.h"

#include <dlfcn.h>
#include <link.h>
#include <graphviz/gvc.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "zebsimulator/core/node_map.h"
#include "zebsimulator/monitor/web.h"

namespace zeb {
namespace {

struct ShapeInfo {
  const char* shape;
  double w, h;  // pixels, the name included
};

// Box sizes by symbol: tall for what holds material, flat for belts, scales and sensors.
const ShapeInfo& schematic_shape_info(const std::string& shape) {
  static const std::map<std::string, ShapeInfo> kShapes = {
      {"silo", {"silo", 84, 96}},       {"bin", {"bin", 84, 76}},
      {"scale", {"scale", 84, 40}},     {"meter", {"meter", 80, 46}},
      {"funnel", {"funnel", 76, 62}},   {"reservoir", {"reservoir", 84, 66}},
      {"belt", {"belt", 124, 44}},      {"screw", {"screw", 116, 40}},
      {"cart", {"cart", 92, 54}},       {"lift", {"lift", 76, 96}},
      {"mixer", {"mixer", 116, 84}},    {"chute", {"chute", 70, 62}},
      {"final", {"final", 100, 60}},    {"probe", {"probe", 84, 36}},
      {"thermometer", {"thermometer", 84, 36}}, {"compressor", {"compressor", 80, 46}},
      {"horn", {"horn", 84, 36}},       {"semaphore", {"semaphore", 84, 36}},
      {"plant", {"plant", 84, 36}},     {"node", {"node", 84, 44}}};
  auto it = kShapes.find(shape);
  return it != kShapes.end() ? it->second : kShapes.at("node");
}

constexpr double kMargin = 12;
constexpr double kRowGap = 44;     // between rows of the fallback
constexpr double kColumnGap = 24;  // between nodes of a row, and before the side column

// dot takes seconds beyond a few hundred nodes on a small machine; the page waits for it.
constexpr size_t kDotNodeLimit = 400;

bool constrains(const std::string& kind) { return kind != "overflow"; }

void add_path_edge(PathGraph& g, std::set<std::pair<std::string, std::string>>& seen,
                   const NodeMap& objs, const std::string& from, const Value* to,
                   const char* kind) {
  if (!to || !to->is_str() || to->as_str().empty() || to->as_str() == from) return;
  if (!objs.find(to->as_str()) || to->as_str() == "simulator") return;
  if (!seen.insert({from, to->as_str()}).second) return;
  g.edges.push_back({from, to->as_str(), kind});
}

// The signals `node` names in its "sig..." (one) and "sigs..." (a list) keys.
std::vector<std::pair<std::string, std::string>> wired_signals(const Node& node) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [key, v] : node.d) {
    if (key.rfind("sig", 0) != 0) continue;
    if (v.is_str() && !v.as_str().empty()) out.emplace_back(key, v.as_str());
    if (v.is_list())
      for (const auto& item : v.as_list())
        if (item.is_str() && !item.as_str().empty()) out.emplace_back(key, item.as_str());
  }
  return out;
}

std::string num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  std::string s = buf;
  if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0) s.resize(s.size() - 2);
  return s;
}

// Graphviz reports through a callback; the messages of one layout are kept for the log.
std::string* graphviz_messages = nullptr;  // guarded by graphviz_mutex
std::mutex graphviz_mutex;                 // graphviz keeps global state: one layout at a time
int keep_graphviz_message(char* text) {
  if (graphviz_messages && text) *graphviz_messages += text;
  return 0;
}

// A graphviz context with the dot layout engine alone, or null with `why` set. gvContext()
// would load every plugin graphviz's configuration lists, and its text and render plugins start
// fontconfig, which keeps memory for the life of the process; laying out needs none of them.
// The engine's library stays loaded: dot keeps its work buffers in its own statics.
GVC_t* dot_context(std::string& why) {
  static const char* const kSymbol = "gvplugin_dot_layout_LTX_library";
  static void* const engine = [] {
    // Beside the libgvc the program runs with, in its "graphviz" folder.
    std::vector<std::string> candidates;
    auto beside = [&candidates](const char* lib) {
      std::string path = lib ? lib : "";
      if (path.find('/') != std::string::npos)
        candidates.push_back(path.substr(0, path.rfind('/') + 1) +
                             "graphviz/libgvplugin_dot_layout.so.6");
    };
    if (void* gvc_lib = ::dlopen("libgvc.so.6", RTLD_NOW | RTLD_NOLOAD)) {
      link_map* map = nullptr;
      if (::dlinfo(gvc_lib, RTLD_DI_LINKMAP, &map) == 0 && map) beside(map->l_name);
      ::dlclose(gvc_lib);  // drops only the reference this look took
    }
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&gvContext), &info)) beside(info.dli_fname);
    candidates.push_back("libgvplugin_dot_layout.so.6");
    for (const auto& path : candidates)
      if (void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL))
        if (void* symbol = ::dlsym(handle, kSymbol)) return symbol;
    return static_cast<void*>(nullptr);
  }();
  if (!engine) {
    why = "graphviz's dot plugin (libgvplugin_dot_layout.so.6, package libgvc6) was not found";
    return nullptr;
  }
  static const lt_symlist_t builtins[] = {{kSymbol, engine}, {nullptr, nullptr}};
  return gvContextPlugins(builtins, 0);
}

// Places the unlinked nodes of `s` (layer -1) in columns right of the laid-out ones, no taller
// than the path (or 300 px), and sets the drawing's size.
void place_side_column(Schematic& s, double path_width, double path_height) {
  const double column_height = std::max(path_height, 300.0);
  double x = path_width + (path_width > 0 ? kColumnGap : kMargin), y = kMargin, column_w = 0;
  std::vector<PlacedNode*> column;
  auto close_column = [&] {
    for (PlacedNode* c : column) c->x = x + column_w / 2;
    x += column_w + kColumnGap;
    column.clear();
    column_w = 0;
    y = kMargin;
  };
  double tallest = 0;
  for (auto& n : s.nodes) {
    if (n.layer != -1) continue;
    if (y + n.h > column_height && !column.empty()) close_column();
    n.y = y + n.h / 2;
    y += n.h + 10;
    tallest = std::max(tallest, y);
    column_w = std::max(column_w, n.w);
    column.push_back(&n);
  }
  if (!column.empty()) close_column();
  const bool side = tallest > 0;
  s.width = side ? x - kColumnGap + kMargin : path_width + kMargin;
  s.height = std::max(path_height, tallest) + kMargin;
}

PlacedNode placed(const PathNode& n) {
  const ShapeInfo& info = schematic_shape_info(n.shape);
  return PlacedNode{n.key, n.type, n.shape, 0, 0, info.w, info.h, 0, n.signals};
}

// Whether each node takes part in a link; the others go to the side column.
std::set<std::string> linked_keys(const PathGraph& g) {
  std::set<std::string> keys;
  for (const auto& e : g.edges) keys.insert(e.from), keys.insert(e.to);
  return keys;
}

std::string xml_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string shape_of(const std::string& type) {
  static const std::map<std::string, std::string> kTypeShape = {
      {"Silo", "silo"},           {"FlowSilo", "silo"},      {"SBMBin", "bin"},
      {"Bin", "bin"},             {"Scale", "scale"},        {"Flowmeter", "meter"},
      {"Funnel", "funnel"},       {"Reservoir", "reservoir"}, {"Conveyer", "belt"},
      {"Conveyer3", "belt"},      {"Screw", "screw"},        {"Cart", "cart"},
      {"Lift", "lift"},           {"Mixer", "mixer"},        {"LiftedMixer", "mixer"},
      {"Chute", "chute"},         {"Final", "final"},        {"MoistureProbe", "probe"},
      {"Thermometer", "thermometer"}, {"Compressor", "compressor"}, {"Horn", "horn"},
      {"Semaphore", "semaphore"}, {"General", "plant"},      {"Other", "plant"}};
  auto it = kTypeShape.find(type);
  return it != kTypeShape.end() ? it->second : "node";
}

PathGraph path_graph(const NodeMap& objs) {
  PathGraph g;
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& node : objs) {
    if (node->name == "simulator") continue;
    std::string type(node->type_name());
    g.nodes.push_back({node->name, type, shape_of(type), wired_signals(*node)});
    add_path_edge(g, seen, objs, node->name, node->d.find("sink"), "sink");
    add_path_edge(g, seen, objs, node->name, node->d.find("scale"), "scale");
    add_path_edge(g, seen, objs, node->name, node->d.find("overflows_to"), "overflow");
    add_path_edge(g, seen, objs, node->name, node->d.find("moisture_probe"), "probe");
  }
  // Sources given in the plant file itself (a scale's load cells, a mixer's feeders) that no
  // sink or scale key names.
  for (const auto& node : objs) {
    const Value* sources = node->d.find("_sources");
    if (!sources || !sources->is_list() || node->name == "simulator") continue;
    const char* kind = shape_of(std::string(node->type_name())) == "scale" ? "scale" : "sink";
    for (const auto& src : sources->as_list()) {
      if (!src.is_str() || !objs.find(src.as_str()) || src.as_str() == "simulator") continue;
      Value to(node->name);
      add_path_edge(g, seen, objs, src.as_str(), &to, kind);
    }
  }
  return g;
}

Schematic lay_out_layered(const PathGraph& graph) {
  Schematic s;
  s.engine = "layered";
  std::set<std::string> linked = linked_keys(graph);
  std::map<std::string, size_t> index;
  for (const auto& n : graph.nodes) {
    index[n.key] = s.nodes.size();
    s.nodes.push_back(placed(n));
    s.nodes.back().layer = linked.count(n.key) ? 0 : -1;
  }
  // Longest path from the top; a circle stops growing after as many rounds as there are nodes.
  for (size_t round = 0; round < graph.nodes.size(); ++round) {
    bool moved = false;
    for (const auto& e : graph.edges) {
      if (!constrains(e.kind)) continue;
      PlacedNode& from = s.nodes[index.at(e.from)];
      PlacedNode& to = s.nodes[index.at(e.to)];
      if (to.layer < from.layer + 1) to.layer = from.layer + 1, moved = true;
    }
    if (!moved) break;
  }
  int layers = 0;
  for (const auto& n : s.nodes) layers = std::max(layers, n.layer + 1);
  std::vector<double> row_w(static_cast<size_t>(layers), 0), row_h(static_cast<size_t>(layers), 0);
  for (const auto& n : s.nodes) {
    if (n.layer < 0) continue;
    auto l = static_cast<size_t>(n.layer);
    row_w[l] += n.w + (row_w[l] > 0 ? kColumnGap : 0);
    row_h[l] = std::max(row_h[l], n.h);
  }
  double width = layers ? *std::max_element(row_w.begin(), row_w.end()) : 0;
  std::vector<double> row_x(static_cast<size_t>(layers)), row_y(static_cast<size_t>(layers));
  double y = kMargin;
  for (size_t l = 0; l < row_x.size(); ++l) {
    row_x[l] = kMargin + (width - row_w[l]) / 2;
    row_y[l] = y + row_h[l] / 2;
    y += row_h[l] + kRowGap;
  }
  for (auto& n : s.nodes) {
    if (n.layer < 0) continue;
    auto l = static_cast<size_t>(n.layer);
    n.x = row_x[l] + n.w / 2;
    n.y = row_y[l];
    row_x[l] += n.w + kColumnGap;
  }
  for (const auto& e : graph.edges) {
    const PlacedNode& a = s.nodes[index.at(e.from)];
    const PlacedNode& b = s.nodes[index.at(e.to)];
    std::pair<double, double> p0{a.x, a.y + a.h / 2}, p1{b.x, b.y - b.h / 2};
    if (b.layer <= a.layer) p0 = {a.x + a.w / 2, a.y}, p1 = {b.x - b.w / 2, b.y};
    s.edges.push_back({e.from, e.to, e.kind, {p0, p0, p1, p1}});
  }
  place_side_column(s, layers ? width + kMargin : 0, layers ? y - kRowGap : 0);
  return s;
}

namespace {

// Keeps graphviz's messages in `messages` while it lives; the caller holds graphviz_mutex.
class GraphvizMessages {
 public:
  explicit GraphvizMessages(std::string& messages) : previous_(agseterrf(keep_graphviz_message)) {
    graphviz_messages = &messages;
  }
  ~GraphvizMessages() {
    agseterrf(previous_);
    graphviz_messages = nullptr;
  }
  GraphvizMessages(const GraphvizMessages&) = delete;
  GraphvizMessages& operator=(const GraphvizMessages&) = delete;

 private:
  agusererrf previous_;
};

void set_attribute(void* obj, const char* name, const std::string& value, const char* dflt) {
  agsafeset(obj, const_cast<char*>(name), const_cast<char*>(value.c_str()),
            const_cast<char*>(dflt));
}

// The graphviz objects of the linked nodes, by key, and of every edge, in the graph's order.
struct DotObjects {
  std::map<std::string, Agnode_t*> nodes;
  std::vector<Agedge_t*> edges;
};

// The path graph as a dot graph in `g`: each linked node a fixed box of its symbol's size, the
// silos in the top row and the final nodes in the bottom one. `s` gets every node, the unlinked
// ones at layer -1 for the side column.
DotObjects describe_to_dot(Agraph_t* g, const PathGraph& graph, const std::set<std::string>& linked,
                           Schematic& s) {
  set_attribute(g, "rankdir", "TB", "");
  set_attribute(g, "nodesep", "0.3", "");
  set_attribute(g, "ranksep", "0.45", "");
  set_attribute(g, "splines", "spline", "");
  // The global ranking: the older one leaves the edges it adds for the top and bottom rows
  // below allocated for good.
  set_attribute(g, "newrank", "true", "");
  DotObjects dot;
  for (const auto& n : graph.nodes) {
    s.nodes.push_back(placed(n));
    PlacedNode& p = s.nodes.back();
    if (!linked.count(n.key)) {
      p.layer = -1;
      continue;
    }
    Agnode_t* gn = agnode(g, const_cast<char*>(n.key.c_str()), 1);
    dot.nodes[n.key] = gn;
    set_attribute(gn, "shape", "box", "ellipse");
    set_attribute(gn, "fixedsize", "true", "false");
    set_attribute(gn, "label", "", "\\N");
    set_attribute(gn, "width", std::to_string(p.w / 72.0), "0.75");
    set_attribute(gn, "height", std::to_string(p.h / 72.0), "0.5");
  }
  // Silos stand in the top row and the final nodes in the bottom one, whatever their links.
  for (const auto& [shape, rank] : {std::pair{"silo", "min"}, std::pair{"final", "max"}}) {
    Agraph_t* row = agsubg(g, const_cast<char*>(shape), 1);
    set_attribute(row, "rank", rank, "");
    for (const auto& n : graph.nodes)
      if (n.shape == shape && dot.nodes.count(n.key)) agsubnode(row, dot.nodes.at(n.key), 1);
  }
  for (const auto& e : graph.edges) {
    Agedge_t* ge = agedge(g, dot.nodes.at(e.from), dot.nodes.at(e.to), nullptr, 1);
    if (!constrains(e.kind)) set_attribute(ge, "constraint", "false", "true");
    dot.edges.push_back(ge);
  }
  return dot;
}

// The places dot gave the linked nodes and the curves of the edges, in pixels from the
// drawing's top left corner (`bb` is dot's bounding box, y up).
void read_dot_layout(const boxf& bb, const PathGraph& graph, const DotObjects& dot, Schematic& s) {
  const double top = bb.UR.y;
  auto point = [&](pointf p) {
    return std::pair<double, double>{p.x - bb.LL.x + kMargin, top - p.y + kMargin};
  };
  for (auto& p : s.nodes) {
    if (p.layer == -1) continue;
    Agnode_t* gn = dot.nodes.at(p.key);
    std::tie(p.x, p.y) = point(ND_coord(gn));
    p.layer = ND_rank(gn);
  }
  for (size_t i = 0; i < graph.edges.size(); ++i) {
    const PathEdge& e = graph.edges[i];
    PlacedEdge placed_edge{e.from, e.to, e.kind, {}};
    const splines* spl = ED_spl(dot.edges[i]);
    if (spl && spl->size > 0) {
      const bezier& bz = spl->list[0];
      for (int k = 0; k < bz.size; ++k) placed_edge.points.push_back(point(bz.list[k]));
      // dot ends the curve short of the arrow head; the arrow's tip is where the link ends.
      if (bz.eflag) {
        auto tip = point(bz.ep);
        auto last = placed_edge.points.back();
        placed_edge.points.push_back(last);
        placed_edge.points.push_back(tip);
        placed_edge.points.push_back(tip);
      }
    }
    s.edges.push_back(std::move(placed_edge));
  }
}

}  // namespace

Schematic lay_out(const PathGraph& graph) {
  std::set<std::string> linked = linked_keys(graph);
  if (linked.size() > kDotNodeLimit) {
    spdlog::info(
        "schematic: {} linked nodes, more than dot lays out in moments; using the "
        "layered layout",
        linked.size());
    return lay_out_layered(graph);
  }
  std::lock_guard lock(graphviz_mutex);
  std::string messages;
  GraphvizMessages keep(messages);

  std::string why;
  std::unique_ptr<GVC_t, int (*)(GVC_t*)> gvc(dot_context(why), gvFreeContext);
  if (!gvc) {
    spdlog::warn("schematic: graphviz could not start ({}); using the layered layout",
                 why.empty() ? messages : why);
    return lay_out_layered(graph);
  }
  Agdesc_t directed = Agdirected;
  std::unique_ptr<Agraph_t, int (*)(Agraph_t*)> g(
      agopen(const_cast<char*>("plant"), directed, nullptr), agclose);
  if (!g) {
    spdlog::warn("schematic: graphviz could not start ({}); using the layered layout", messages);
    return lay_out_layered(graph);
  }
  Schematic s;
  s.engine = "dot";
  const DotObjects dot = describe_to_dot(g.get(), graph, linked, s);
  if (dot.nodes.empty()) {
    place_side_column(s, 0, 0);
    return s;
  }
  if (gvLayout(gvc.get(), g.get(), "dot") != 0) {
    spdlog::warn("schematic: graphviz's dot layout failed ({}); using the layered layout",
                 messages.empty() ? "no reason given" : messages);
    return lay_out_layered(graph);
  }
  const boxf bb = GD_bb(g.get());
  read_dot_layout(bb, graph, dot, s);
  gvFreeLayout(gvc.get(), g.get());
  place_side_column(s, bb.UR.x - bb.LL.x + kMargin, bb.UR.y - bb.LL.y + kMargin);
  return s;
}

std::string schematic_json(const Schematic& s) {
  using J = nlohmann::ordered_json;
  J nodes = J::array(), edges = J::array();
  for (const auto& n : s.nodes) {
    J sigs = J::array();
    for (const auto& [key, sig] : n.signals) sigs.push_back({key, sig});
    nodes.push_back({{"key", n.key}, {"type", n.type}, {"shape", n.shape}, {"x", n.x},
                     {"y", n.y}, {"w", n.w}, {"h", n.h}, {"layer", n.layer},
                     {"signals", std::move(sigs)}});
  }
  for (const auto& e : s.edges) {
    J points = J::array();
    for (const auto& [x, y] : e.points) points.push_back({x, y});
    edges.push_back({{"from", e.from}, {"to", e.to}, {"kind", e.kind}, {"points", points}});
  }
  J out = {{"width", s.width}, {"height", s.height}, {"engine", s.engine},
           {"nodes", std::move(nodes)}, {"edges", std::move(edges)}};
  return out.dump(-1, ' ', false, J::error_handler_t::replace);
}

namespace {

// Parts of a symbol, in the box's own coordinates (0,0 its top left corner, `w` wide).
class SymbolWriter {
 public:
  SymbolWriter(std::string& out, double w) : out_(out), w_(w) {}

  void add(const std::string& element) { out_ += element; }
  // A vessel: a body from y0 to y1 with a cone to an outlet at the bottom, its gate there and
  // a fill level inside.
  void vessel(double inset, double y0, double y1, double cone) {
    const double l = inset, r = w_ - inset, c = w_ / 2;
    add("<rect class=\"fill\" x=\"" + num(l + 2) + "\" y=\"" + num(y1) + "\" width=\"" +
        num(r - l - 4) + "\" height=\"0\" data-y0=\"" + num(y0 + 2) + "\" data-y1=\"" +
        num(y1) + "\"/>");
    add("<path class=\"body\" d=\"M" + num(l) + " " + num(y0) + "H" + num(r) + "V" + num(y1) +
        "L" + num(c + 7) + " " + num(y1 + cone) + "H" + num(c - 7) + "L" + num(l) + " " +
        num(y1) + "Z\"/>");
    gate(c, y1 + cone + 2);
  }
  void gate(double c, double y) {
    add("<path class=\"gate\" d=\"M" + num(c - 9) + " " + num(y) + "H" + num(c + 9) + "\"/>");
  }
  void motor(double x, double y) {
    add("<circle class=\"motor\" cx=\"" + num(x) + "\" cy=\"" + num(y) + "\" r=\"5\"/>");
  }
  void value(double y) {
    add("<text class=\"val\" x=\"" + num(w_ / 2) + "\" y=\"" + num(y) + "\"></text>");
  }
  void box(double x, double y, double w, double h, double rx = 3) {
    add("<rect class=\"body\" x=\"" + num(x) + "\" y=\"" + num(y) + "\" width=\"" + num(w) +
        "\" height=\"" + num(h) + "\" rx=\"" + num(rx) + "\"/>");
  }
  void fill_box(double x, double y, double w, double h) {
    add("<rect class=\"fill\" x=\"" + num(x + 1) + "\" y=\"" + num(y + h) + "\" width=\"" +
        num(w - 2) + "\" height=\"0\" data-y0=\"" + num(y + 1) + "\" data-y1=\"" +
        num(y + h - 1) + "\"/>");
  }

 private:
  std::string& out_;
  double w_;
};

void write_symbol(std::string& out, const PlacedNode& n) {
  const double w = n.w, b = n.h - 14;  // the name takes the last 14 px
  SymbolWriter sym(out, w);
  const std::string& shape = n.shape;
  if (shape == "silo") {
    sym.vessel(16, 2, b - 22, 14);
    sym.value(b * 0.45);
  } else if (shape == "bin") {
    sym.vessel(14, 2, b - 18, 12);
    sym.value(b * 0.45);
  } else if (shape == "mixer") {
    sym.fill_box(12, 8, w - 24, b - 22);
    sym.box(12, 8, w - 24, b - 22, 10);
    sym.gate(w / 2, b - 8);
    sym.motor(w / 2, 8);
    sym.value(b * 0.5);
  } else if (shape == "funnel" || shape == "chute") {
    sym.add("<path class=\"body\" d=\"M8 2H" + num(w - 8) + "L" + num(w / 2 + 7) + " " +
            num(b - 6) + "H" + num(w / 2 - 7) + "Z\"/>");
    sym.gate(w / 2, b - 3);
    if (shape == "funnel") sym.value(b * 0.4);
  } else if (shape == "reservoir") {
    sym.fill_box(10, 4, w - 20, b - 10);
    sym.box(10, 4, w - 20, b - 10, 6);
    sym.gate(w / 2, b - 3);
    sym.value(b * 0.5);
  } else if (shape == "scale") {
    sym.box(8, 2, w - 16, b - 6);
    sym.add("<path class=\"body\" d=\"M14 " + num(b - 4) + "v4M" + num(w - 14) + " " +
            num(b - 4) + "v4\"/>");
    sym.value(b / 2 + 4);
  } else if (shape == "belt" || shape == "screw") {
    const double y = b / 2;
    sym.add("<rect class=\"body\" x=\"4\" y=\"" + num(y - 8) + "\" width=\"" + num(w - 8) +
            "\" height=\"16\" rx=\"8\"/>");
    sym.add("<path class=\"carry\" d=\"M12 " + num(y) + "H" + num(w - 12) + "\"/>");
    sym.motor(w - 12, y);
    sym.value(y - 11);
  } else if (shape == "cart" || shape == "lift") {
    sym.fill_box(14, 4, w - 28, b - 16);
    sym.box(14, 4, w - 28, b - 16);
    sym.add("<circle class=\"body\" cx=\"22\" cy=\"" + num(b - 6) + "\" r=\"4\"/><circle "
            "class=\"body\" cx=\"" + num(w - 22) + "\" cy=\"" + num(b - 6) + "\" r=\"4\"/>");
    sym.motor(w / 2, b - 6);
    sym.value(b * 0.45);
  } else if (shape == "final") {
    sym.fill_box(6, 8, w * 0.62, b - 18);
    sym.box(6, 8, w * 0.62, b - 18, 8);
    sym.box(w * 0.62 + 10, 16, w * 0.3, b - 26);
    sym.add("<circle class=\"body\" cx=\"20\" cy=\"" + num(b - 5) + "\" r=\"5\"/><circle "
            "class=\"body\" cx=\"" + num(w - 20) + "\" cy=\"" + num(b - 5) + "\" r=\"5\"/>");
    sym.value(b * 0.5);
  } else if (shape == "meter" || shape == "compressor") {
    sym.add("<circle class=\"body\" cx=\"" + num(w / 2) + "\" cy=\"" + num(b / 2) + "\" r=\"" +
            num(b / 2 - 2) + "\"/>");
    sym.value(b / 2 + 4);
  } else {
    sym.box(4, 2, w - 8, b - 4);
    sym.value(b / 2 + 4);
  }
  // Lamps down the right edge (two columns when one does not take them all); in a row inside
  // the flat symbols of the plant-wide nodes and sensors, which hold nothing else.
  const bool in_row = b < 30;
  const int per_column = in_row ? 1 : std::max(1, static_cast<int>((b - 2) / 9));
  for (size_t i = 0; i < n.signals.size(); ++i) {
    const int col = static_cast<int>(i) / per_column, row = static_cast<int>(i) % per_column;
    const double x = in_row ? 12 + col * 9 : w - 4 - col * 9, y = in_row ? b / 2 : 5 + row * 9;
    const auto& [key, sig] = n.signals[i];
    out += "<circle class=\"lamp\" cx=\"" + num(x) + "\" cy=\"" + num(y) +
           "\" r=\"3.5\" data-sig=\"" + xml_escape(sig) + "\"><title>" +
           xml_escape(key + " " + sig) + "</title></circle>";
  }
  out += "<text class=\"name\" x=\"" + num(w / 2) + "\" y=\"" + num(n.h - 3) + "\">" +
         xml_escape(n.key) + "</text>";
}

}  // namespace

std::string schematic_svg(const Schematic& s) {
  std::string out;
  out += "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"schematic\" viewBox=\"0 0 " +
         num(s.width) + " " + num(s.height) + "\" width=\"" + num(s.width) + "\" height=\"" +
         num(s.height) + "\">";
  out +=
      "<style>"
      "svg.schematic{font:11px system-ui,sans-serif;background:#fff}"
      ".schematic .edge{fill:none;stroke:#6b7280;stroke-width:1.5}"
      ".schematic .edge.overflow,.schematic .edge.probe{stroke-dasharray:4 3}"
      ".schematic .edge.scale{stroke:#9ca3af}"
      ".schematic .body{fill:none;stroke:#374151;stroke-width:1.4}"
      ".schematic .fill{fill:#d6b48a}"
      ".schematic .gate{stroke:#374151;stroke-width:3;stroke-linecap:round}"
      ".schematic .motor{fill:#e5e7eb;stroke:#374151}"
      ".schematic .carry{stroke:#d6b48a;stroke-width:5;stroke-dasharray:6 4;opacity:0}"
      ".schematic .lamp{fill:#e5e7eb;stroke:#9ca3af}"
      ".schematic .name{text-anchor:middle;fill:#111}"
      ".schematic .val{text-anchor:middle;font-size:10px;fill:#1f2937;font-weight:600}"
      ".schematic .frame{fill:transparent;stroke:none}"
      "</style>";
  out +=
      "<defs><marker id=\"schematic-arrow\" viewBox=\"0 0 10 10\" refX=\"9\" refY=\"5\" "
      "markerWidth=\"9\" markerHeight=\"9\" markerUnits=\"userSpaceOnUse\" "
      "orient=\"auto-start-reverse\"><path d=\"M0 0L10 "
      "5L0 10z\" fill=\"#6b7280\"/></marker></defs>";
  for (const auto& e : s.edges) {
    if (e.points.empty()) continue;
    std::string d = "M" + num(e.points[0].first) + " " + num(e.points[0].second);
    for (size_t i = 1; i + 2 < e.points.size(); i += 3) {
      d += "C";
      for (size_t k = 0; k < 3; ++k)
        d += num(e.points[i + k].first) + " " + num(e.points[i + k].second) + (k < 2 ? " " : "");
    }
    out += "<path class=\"edge " + xml_escape(e.kind) + "\" data-from=\"" + xml_escape(e.from) +
           "\" data-to=\"" + xml_escape(e.to) + "\" d=\"" + d +
           "\" marker-end=\"url(#schematic-arrow)\"/>";
  }
  for (const auto& n : s.nodes) {
    out += "<g class=\"sym " + xml_escape(n.shape) + "\" data-key=\"" + xml_escape(n.key) +
           "\" transform=\"translate(" + num(n.x - n.w / 2) + " " + num(n.y - n.h / 2) +
           ")\"><title>" + xml_escape(n.key + " (" + n.type + ")") + "</title>";
    out += "<rect class=\"frame\" x=\"-3\" y=\"-3\" width=\"" + num(n.w + 6) + "\" height=\"" +
           num(n.h + 6) + "\" rx=\"6\"/>";
    write_symbol(out, n);
    out += "</g>";
  }
  out += "</svg>\n";
  return out;
}

void add_schematic(Web& web, const NodeMap& objs, std::mutex& plant_mutex) {
  struct Cache {
    std::mutex mutex;
    bool made = false;
    std::string json, svg;
  };
  auto cache = std::make_shared<Cache>();
  auto made = [cache, &objs, &plant_mutex]() -> const Cache& {
    std::lock_guard lock(cache->mutex);
    if (!cache->made) {
      PathGraph graph;
      {
        std::lock_guard plant(plant_mutex);
        graph = path_graph(objs);
      }
      Schematic s = lay_out(graph);
      cache->json = schematic_json(s);
      cache->svg = schematic_svg(s);
      cache->made = true;
    }
    return *cache;
  };
  web.add_route("/simulator/layout", [made] { return WebAnswer{200, made().json}; });
  web.add_route("/simulator/schematic.svg",
                [made] { return WebAnswer{200, made().svg, "image/svg+xml"}; });
}

}  // namespace zeb
