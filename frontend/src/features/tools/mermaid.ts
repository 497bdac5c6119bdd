// The Mermaid designer's pure parts: templates, the option selectors and the init directive
// that carries the chosen options at the top of the diagram source.

export interface MermaidTemplate {
  name: string;
  code: string;
}

export const MERMAID_TEMPLATES: readonly MermaidTemplate[] = [
  {
    name: 'Flowchart',
    code: `graph TD
    A[Start] --> B{Is it working?}
    B -->|Yes| C[Ship it]
    B -->|No| D[Fix it]`,
  },
  {
    name: 'Sequence Diagram',
    code: `sequenceDiagram
    participant Alice
    participant Bob
    Alice->>Bob: Hello Bob, how are you?
    Bob-->>Alice: Fine, thanks!
    Alice->>Bob: Great to hear.`,
  },
  {
    name: 'Gantt Chart',
    code: `gantt
    title Project Plan
    dateFormat  YYYY-MM-DD
    section Build
    Design      :a1, 2024-01-01, 7d
    Implement   :after a1, 14d`,
  },
  {
    name: 'Class Diagram',
    code: `classDiagram
    Animal <|-- Duck
    Animal <|-- Fish
    Animal <|-- Zebra
    Animal : +int age
    Animal : +String gender
    Animal : +isMammal()
    Animal : +mate()`,
  },
  {
    name: 'State Diagram',
    code: `stateDiagram-v2
    [*] --> Still
    Still --> [*]
    Still --> Moving
    Moving --> Still
    Moving --> Crash
    Crash --> [*]`,
  },
  {
    name: 'Pie Chart',
    code: `pie title Time Spent
    "Writing" : 45
    "Reading" : 30
    "Review" : 25`,
  },
  {
    name: 'ER Diagram',
    code: `erDiagram
    CUSTOMER ||--o{ ORDER : places
    ORDER ||--|{ INVOICE : "is billed by"
    CUSTOMER }|--|{ ADDRESS : "lives at"
    ORDER }|--|{ PRODUCT : contains`,
  },
  {
    name: 'User Journey',
    code: `journey
    title My working day
    section Go to work
      Make tea: 5: Me
      Go upstairs: 3: Me
    section Go home
      Go downstairs: 5: Me
      Sit down: 4: Me`,
  },
  {
    name: 'Gitgraph',
    code: `gitgraph
    commit
    commit
    branch develop
    checkout develop
    commit
    commit
    checkout main
    merge develop
    commit`,
  },
  {
    name: 'Mindmap',
    code: `mindmap
  root((Project))
    Research
      Sources
        Papers
    Writing
      Drafts
        Chapter one
    Review`,
  },
  {
    name: 'Timeline',
    code: `timeline
    title History of the project
    2020 : Idea
    2021 : Prototype
    2022 : First release
    2023 : Sync
    2024 : Assistant`,
  },
  {
    name: 'Quadrant Chart',
    code: `quadrantChart
    title Reach and engagement
    x-axis Low Reach --> High Reach
    y-axis Low Engagement --> High Engagement
    quadrant-1 Expand
    quadrant-2 Promote
    quadrant-3 Re-evaluate
    quadrant-4 Improve
    Campaign A: [0.3, 0.6]
    Campaign B: [0.45, 0.23]
    Campaign C: [0.57, 0.69]
    Campaign D: [0.78, 0.34]`,
  },
  {
    name: 'XY Chart',
    code: `xychart-beta
    title "Sales Revenue"
    x-axis [jan, feb, mar, apr, may, jun, jul, aug, sep, oct, nov, dec]
    y-axis "Revenue (in $)" 4000 --> 11000
    bar [5000, 6000, 7500, 8200, 9500, 10500, 11000, 10200, 9200, 8500, 7000, 6000]
    line [5000, 6000, 7500, 8200, 9500, 10500, 11000, 10200, 9200, 8500, 7000, 6000]`,
  },
  {
    name: 'Block Diagram',
    code: `block-beta
    columns 3
    a["Client"] b<["Request"]>(right) c[("Database")]
    block:group1:3
      d["Cache"] e["Worker"]
    end
    c --> d`,
  },
  {
    name: 'C4 Diagram',
    code: `C4Context
    title System Context for the note app
    Person(user, "Writer", "Keeps notes")
    Person(editor, "Editor", "Reviews notes")
    System(app, "Note app", "Stores and syncs notes")
    Rel(user, app, "Writes notes in")
    Rel(editor, app, "Reviews notes in")`,
  },
  {
    name: 'Requirement Diagram',
    code: `requirementDiagram
    requirement test_req {
      id: 1
      text: the test text.
      risk: high
      verifymethod: test
    }
    element test_entity {
      type: simulation
    }
    test_entity - satisfies -> test_req`,
  },
  {
    name: 'Sankey Diagram',
    code: `sankey-beta
Income,Rent,1200
Income,Food,500
Income,Savings,800
Savings,Investments,400`,
  },
  {
    name: 'Packet Diagram',
    code: `packet-beta
    0-15: "Source Port"
    16-31: "Destination Port"
    32-63: "Sequence Number"
    64-95: "Acknowledgment Number"
    96-99: "Data Offset"
    100-105: "Reserved"
    106-111: "Flags"
    112-127: "Window"
    128-143: "Checksum"
    144-159: "Urgent Pointer"`,
  },
  {
    name: 'Kanban',
    code: `kanban
  todo[To Do]
    card1[Write outline]
    card2[Collect sources]
  doing[In Progress]
    card3[Draft chapter]
  done[Done]
    card4[Pick a topic]`,
  },
];

export type MermaidThemeOption = 'default' | 'dark' | 'forest' | 'neutral' | 'base';
export type MermaidStyleOption = 'default' | 'rounded' | 'padded' | 'handDrawn';
export type MermaidSizeOption = '12px' | '16px' | '20px' | '24px';

export interface Choice<T extends string> {
  value: T;
  label: string;
}

export const THEME_CHOICES: readonly Choice<MermaidThemeOption>[] = [
  { value: 'default', label: 'Theme: Default' },
  { value: 'dark', label: 'Theme: Dark' },
  { value: 'forest', label: 'Theme: Forest' },
  { value: 'neutral', label: 'Theme: Neutral' },
  { value: 'base', label: 'Theme: Base' },
];
export const STYLE_CHOICES: readonly Choice<MermaidStyleOption>[] = [
  { value: 'default', label: 'Style: Default' },
  { value: 'rounded', label: 'Style: Rounded Edges' },
  { value: 'padded', label: 'Style: Rounded & Padded' },
  { value: 'handDrawn', label: 'Style: Hand-drawn' },
];
export const SIZE_CHOICES: readonly Choice<MermaidSizeOption>[] = [
  { value: '12px', label: 'Size: Small' },
  { value: '16px', label: 'Size: Default' },
  { value: '20px', label: 'Size: Large' },
  { value: '24px', label: 'Size: Extra Large' },
];

export interface MermaidOptions {
  theme: MermaidThemeOption;
  style: MermaidStyleOption;
  size: MermaidSizeOption;
}

export const DEFAULT_MERMAID_OPTIONS: Readonly<MermaidOptions> = { theme: 'default', style: 'default', size: '16px' };

const ROUNDED_CSS = '.node rect, .node polygon, .cluster rect, .label-container { rx: 10px; ry: 10px; }';
const PADDED_CSS = '.node rect, .node polygon, .cluster rect, .label-container { rx: 10px; ry: 10px; stroke-width: 3px; }';

// Only at the very start; the lazy body stops at the first "}" that closes the directive.
const LEADING_DIRECTIVE = /^%%\{init:\s*\{[\s\S]*?\}\s*\}%%(?:\r?\n)?/i;

export function stripInitDirective(source: string): string {
  return source.replace(LEADING_DIRECTIVE, '');
}

export function mermaidConfig(options: MermaidOptions): Record<string, unknown> {
  const config: Record<string, unknown> = {};
  if (options.theme !== 'default') config.theme = options.theme;
  if (options.size !== '16px') config.themeVariables = { fontSize: options.size };
  if (options.style === 'rounded') config.themeCSS = ROUNDED_CSS;
  if (options.style === 'padded') {
    config.themeCSS = PADDED_CSS;
    config.flowchart = { padding: 30, nodeSpacing: 80, rankSpacing: 80 };
  }
  if (options.style === 'handDrawn') config.look = 'handDrawn';
  return config;
}

/** Replaces any leading init directive by one holding exactly the selected options. */
export function applyMermaidOptions(source: string, options: MermaidOptions): string {
  const body = stripInitDirective(source);
  const config = mermaidConfig(options);
  if (Object.keys(config).length === 0) return body;
  return `%%{init: ${JSON.stringify(config)}}%%\n${body}`;
}

export const MERMAID_SYNTAX_ERROR = 'Syntax error in Mermaid diagram';

export const ZOOM_MIN = 0.2;
export const ZOOM_MAX = 5;
export const WHEEL_ZOOM_STEP = 0.1;
export const BUTTON_ZOOM_STEP = 0.2;

export interface View {
  zoom: number;
  panX: number;
  panY: number;
}

function clampZoom(z: number): number {
  return Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, Math.round(z * 1000) / 1000));
}

/** Wheel zoom that keeps the point p (measured from the pane's centre) where it is. */
export function zoomAround(view: View, deltaY: number, px: number, py: number): View {
  const zoom = clampZoom(view.zoom + (deltaY < 0 ? WHEEL_ZOOM_STEP : -WHEEL_ZOOM_STEP));
  const ratio = zoom / view.zoom;
  return { zoom, panX: px - (px - view.panX) * ratio, panY: py - (py - view.panY) * ratio };
}

/** The zoom buttons scale the pan by the same ratio as the zoom. */
export function zoomBy(view: View, step: number): View {
  const zoom = clampZoom(view.zoom + step);
  const ratio = zoom / view.zoom;
  return { zoom, panX: view.panX * ratio, panY: view.panY * ratio };
}

export function mermaidRenderId(now: number = Date.now(), random: number = Math.random()): string {
  return `mermaid-svg-${now}-${Math.floor(random * 1000)}`;
}

/** Typing redraws the preview this long after the last keystroke; tests shrink it. */
export const mermaidTiming = { redrawDebounceMs: 300 };
