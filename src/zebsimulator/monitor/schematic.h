// The plant as a picture: the material path of the registry (every node's `sink`, its
// `_sources`, a bin's `overflows_to`, the `scale` a bin or hopper rests on and the
// `moisture_probe` in a silo's outlet) as a directed graph, laid out in layers from the top
// (silos) to the bottom (the truck or the final node), and drawn as a static SVG. The monitor
// serves the layout as JSON at "/simulator/layout" (node boxes, edges with their bend points)
// for the page's live schematic and for any other tool that draws the plant, and the drawing
// at "/simulator/schematic.svg".
//
// The layout comes from graphviz's `dot` engine (libgvc); should the library not lay the graph
// out (its plugin missing or failing), a plain layered layout of our own takes over and the
// reason is logged. Nodes with no link at all (plant-wide nodes, stand-alone sensors) stand
// in a column of their own to the right of the path.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zeb {

class NodeMap;
class Web;

// One node of the material path as the registry describes it.
struct PathNode {
  std::string key;
  std::string type;   // the `_type` ("Silo", "Bin", ...)
  std::string shape;  // the symbol drawn for the type: see shape_of()
  // The signals the node is wired to, as its "sig..." keys name them: (key, signal), a signal
  // read or driven inverted keeping its "!".
  std::vector<std::pair<std::string, std::string>> signals;
};

// One link between two nodes; material (or weight, for a scale) goes from `from` to `to`.
struct PathEdge {
  std::string from, to;
  // "sink" (material handed on), "scale" (the node rests on the scale), "overflow" (a full
  // bin's excess), "probe" (the moisture probe in the node's outlet).
  std::string kind;
  bool operator==(const PathEdge&) const = default;
};

struct PathGraph {
  std::vector<PathNode> nodes;  // registry order, without the pseudo-node
  std::vector<PathEdge> edges;  // each link once, in registry order of its source
};

// The symbol a node type is drawn as: "silo", "bin", "scale", "meter", "funnel", "reservoir",
// "belt", "screw", "cart", "lift", "mixer", "chute", "final", "probe", "thermometer",
// "compressor", "horn", "semaphore", "plant" (the plant-wide status nodes); "node" for a type
// it does not know.
std::string shape_of(const std::string& type);

// The material path of `objs`. Links naming no node of the registry are left out (start-up
// has reported them already). The caller holds the plant mutex while the simulation runs.
PathGraph path_graph(const NodeMap& objs);

struct PlacedNode {
  std::string key, type, shape;
  double x = 0, y = 0;  // centre, in pixels from the top left corner of the drawing
  double w = 0, h = 0;  // size of the symbol's box, label included
  int layer = 0;        // row from the top; -1 for the side column of unlinked nodes
  std::vector<std::pair<std::string, std::string>> signals;  // as PathNode::signals
};

struct PlacedEdge {
  std::string from, to, kind;
  // A cubic Bézier path in pixels: the start, then three points (two controls and the end) per
  // segment; the last point is where the arrow head points.
  std::vector<std::pair<double, double>> points;
};

struct Schematic {
  double width = 0, height = 0;  // of the whole drawing, in pixels
  std::string engine;            // "dot" (graphviz) or "layered" (the fallback)
  std::vector<PlacedNode> nodes;  // the graph's order
  std::vector<PlacedEdge> edges;
};

// Lays `graph` out with graphviz's dot, or with the layered fallback when graphviz fails
// (logged at WARNING with graphviz's reason) or the plant has more than 400 linked nodes
// (logged at INFO), which dot would take seconds for.
Schematic lay_out(const PathGraph& graph);
// The layered fallback on its own (also for tests): each node one row below the lowest of its
// sources, rows centred, edges as straight segments.
Schematic lay_out_layered(const PathGraph& graph);

// {"width", "height", "engine", "nodes": [{"key", "type", "shape", "x", "y", "w", "h",
// "layer", "signals": [[key, signal]...]}...], "edges": [{"from", "to", "kind", "points": [[x, y]...]}...]}
std::string schematic_json(const Schematic& s);
// A self-contained SVG of the static picture: each node's symbol and name, its signals as
// lamps, every link with an arrow head (overflow and probe links dashed). The page animates
// this same drawing: each node is a <g class="sym SHAPE" data-key=KEY> holding, where its
// symbol has them, a "fill" rect (data-y0 and data-y1 give the top and bottom of what it may
// fill), a "gate", a "motor", a "carry" line (a belt's load), a "val" text and "lamp" circles
// (data-sig); each link is a <path class="edge KIND" data-from data-to>.
std::string schematic_svg(const Schematic& s);

// Serves "/simulator/layout" and "/simulator/schematic.svg" on `web`. The layout is made at the
// first request (the plant does not change while the simulator runs) and kept; `objs` and
// `plant_mutex` must outlive the web.
void add_schematic(Web& web, const NodeMap& objs, std::mutex& plant_mutex);

}  // namespace zeb
