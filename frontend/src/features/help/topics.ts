// The built-in help: 61 topics in 12 groups, each a few paragraphs of plain guidance, and the
// topic search. Pages say what this build does; features still missing say so.

export interface HelpTopic {
  id: string;
  label: string;
  group: string;
  keywords: string;
  /** Paragraphs, separated by blank lines; a line starting "- " is a list item. */
  body: string;
}

export interface HelpGroup {
  name: string;
  topics: HelpTopic[];
}

type Row = [id: string, label: string, keywords: string, body: string];

const GROUPS: [string, Row[]][] = [
  [
    'Getting started',
    [
      ['first-launch', 'First launch', 'setup guide onboarding welcome start first model library dictation voice exit setup show again',
        `The first time Vellumly starts, a five-step setup guide opens: Welcome, AI Model, Your Library, Dictation and Voice. Every step can be skipped, and "Exit Setup" leaves the guide at any time; nothing you skip is lost, because everything it offers is also in Settings.\n\nTo see the guide again, open Settings, General, and press "Show Again" under Welcome Guide.\n\nVellumly also creates the Vellumly folder in your home folder and adds it to your library, and opens this Help tab once.`],
      ['home-hub', 'The Home hub', 'home dashboard resume capture due today inbox recent focus timeline digest',
        `Home is the first tab. It offers to resume the note you were in, a capture bar that drops a thought into your inbox, the tasks due today, the inbox itself, your recent files and today's focus timeline.\n\nOpen it again from the toolbar's Home button at any time.`],
      ['choosing-model', 'Choosing an AI model', 'model size ram gpu recommended slower not enough memory speed download balanced high cloud',
        `Vellumly offers two built-in chat models: a smaller, faster one and a larger, more careful one. Each is labelled against this computer: "Recommended for your system", "Works, may be slower" or "Not enough memory", from the memory it needs and the memory you have.\n\nA model's speed is also measured on this computer while it answers; once measured, that speed decides its label. You can change the model any time in Settings, AI Assistant, or connect a cloud provider instead.\n\nThe local engine is the llama.cpp inference server. Setting Vellumly up builds one and places it beside the program; Settings, AI Assistant says which engine runs and where it came from. To use another, put "llama-server" with its libraries into the engine folder, or name your own build with the setting VELLUMLY_LLAMA_SERVER.`],
      ['privacy', 'Local-first and privacy', 'privacy local offline cloud online sync data leaves computer',
        `Your notes are plain Markdown files in your own folders. The AI, the note search, dictation and read aloud run on this computer.\n\nSomething leaves the computer only when you turn it on: Online Mode (web search with your own key), a cloud AI provider (after you confirm once per provider), sync (end-to-end encrypted), an update check, or a problem report you send.`],
    ],
  ],
  [
    'Writing',
    [
      ['editor', 'The editor', 'editor source visual markdown codemirror typing',
        `Notes are Markdown. The Editor shows the Markdown source with highlighting, list continuation and link completion; the Visual Editor edits the same note as formatted text and writes back only the blocks you changed, so the rest of the file keeps its exact bytes.\n\nThe Viewer shows the rendered note, with wikilinks, tags, callouts, tasks, diagrams and charts.`],
      ['callouts-highlights', 'Callouts and highlights', 'callout note warning tip highlight colour color mark',
        `A callout is a quote that starts with a marker, such as "> [!note] Title" or "> [!warning]-" (folded). Highlight text with ==text==; the colour picker in the editor adds a colour.`],
      ['lists-outliner', 'Working with lists', 'list indent outdent move up down bullet numbered outliner',
        `In a list, Tab and Shift+Tab indent and outdent the item, and the move commands carry an item with its children up or down. Enter continues the list; Enter on an empty item ends it.`],
      ['selection-ai', 'AI actions on a selection', 'ai actions selection grammar tighten tone translate summarize title action items chart',
        `Select text and run an AI action from the writing menu or the palette ("AI: Fix Grammar & Spelling", "AI: Tighten" and others). The proposal opens for review first; nothing changes until you apply it. The actions need a chat model or a cloud provider.`],
      ['view-modes', 'Viewer, Split, Visual, Editor, Task Board', 'modes viewer split visual editor task board ctrl 1 2 3 4 5',
        `A note shows in one of five modes, switched above the note or with Ctrl+1 to Ctrl+5: Viewer, Split View (source and rendering side by side), Editor, Visual Editor and, for task boards, Task Board.`],
      ['properties', 'Properties', 'properties front matter yaml tags aliases fields',
        `Properties are the front matter at the top of a note, between two "---" lines. The properties panel edits them as fields; tags and other lists become chips.`],
      ['diagrams', 'Diagrams', 'mermaid diagram flowchart sequence designer',
        `A fenced block marked "mermaid" becomes a diagram in the Viewer. The Mermaid designer in the editor helps you build one. See the Mermaid guide under Reference.`],
      ['charts', 'Charts', 'chart echarts bar line pie table chart studio',
        `A fenced block marked "chart" draws a chart from its definition. The chart studio turns a Markdown table into one, and the AI action "chart" picks a chart type for a selected table.`],
      ['focus-calm', 'Focus and calm', 'zen mode typewriter distraction free',
        `Zen mode hides everything but the note (Escape leaves it; its exit button can be dragged anywhere). Typewriter mode keeps the line you type in the middle of the editor.`],
      ['focus-sessions', 'Focus Sessions', 'focus session timer rhythm park recap focus log',
        `A focus session times your work in a rhythm you choose. Park a stray thought without leaving the note; at the end, a short recap is written to FocusLog.md in the Vellumly folder. A session turns zen mode on while it runs.`],
      ['tasks', 'Tasks', 'tasks checkbox due date priority recurrence tasks block',
        `Task lines are "- [ ]" items. Add a due date, a priority and a repeat rule; ticking a repeating task adds its next copy. A "vellumly-tasks" block lists matching tasks from your library.`],
      ['saving-tabs', 'Saving and tabs', 'save tabs pin restore unsaved close all ctrl s caret cursor position',
        `Ctrl+S saves. Every save is atomic and checks that the file on disk is still the one you opened; a change made elsewhere is offered in the review bar instead of being overwritten.\n\nTabs can be pinned, reordered and closed from their menu; tabs and their unsaved text restore after a restart.`],
      ['version-history', 'Version History', 'version history snapshot restore compare',
        `Vellumly keeps the newest 50 versions of each note on this computer: one when you open a note it has not seen, and one at each save that changed it. Version History compares a version with your note; restoring it is an ordinary unsaved edit.`],
      ['app-updates', 'App Updates', 'update updates check daily banner restart install signature',
        `Vellumly checks for a newer release when it starts and once a day. When one is found a banner offers "Update Now"; the package is verified against the release signing key before anything is unpacked, and after installing, "Restart Now" finishes the update. Settings shows the same under its sections, with "Check for Updates".\n\nA build made without an update host and signing key, such as a build from source, never contacts a host: Settings says "Updates are not available for this build of Vellumly."`],
      ['exporting', 'Exporting', 'export html pdf file',
        `Export the current note to a self-contained HTML file from the toolbar's Export button (Ctrl+E). The file keeps highlights, diagrams and charts without any outside files. Export to PDF is offered beside it where this build has it.`],
    ],
  ],
  [
    'Your library',
    [
      ['browsing', 'Browsing and folders', 'explorer folders library add folder tree sidebar drag',
        `Your library is the set of folders Vellumly shows. Add one with "Add Folder to Library" (Ctrl+Shift+O) or by dropping it on the window; library folders may not overlap. The Explorer lists them with new, rename, move and delete; removing a folder from the library never deletes its files.`],
      ['recent-outline', 'Recent and Outline', 'recent files outline headings jump',
        `Recent lists the notes you opened lately. Outline lists the headings of the current note; a click jumps there.`],
      ['vellumly-folder', 'The Vellumly Folder', 'vellumly folder home daily weekly monthly inbox templates studio focus log move relocate settings knowledge base delete confirm protected top-level root library',
        `The Vellumly folder (by default "Vellumly" in your home folder) is created at first start and added to your library. It holds your daily, weekly and monthly notes, the inbox, Templates, the Studio's output and FocusLog.md. The Templates folder is never created for you: make it and add .md files to use templates.\n\nThe folder's fixed entries ask before they are deleted. To move the whole folder, use Settings (the folder rows under AI Assistant) or accept the offer at start when Vellumly finds the folder somewhere else; the old folder is removed only after the copy was checked.`],
      ['daily-notes', 'Daily, weekly, monthly notes', 'daily weekly monthly periodic calendar today',
        `"Open Today's Note" opens or creates today's note in the Vellumly folder. The Calendar panel opens the note of a day, a week or a month.`],
      ['day-planner', 'Day Planner', 'day planner plan schedule time blocks',
        `The Day Planner lays out today's plan from the "## Plan" section of the daily note and writes your changes back to it.`],
      ['note-search', 'Note search', 'search find notes tag: path: operators',
        `Search your notes from the Explorer or the palette. "tag:project" limits to a tag and "path:work" to a folder; the other words must all occur.`],
      ['tags-backlinks', 'Tags and backlinks', 'tags backlinks links panel rename tag mentions',
        `The Tasks and Links panels list tags (rename a tag across every note), backlinks to the current note and unlinked mentions you can turn into links.`],
      ['note-map', 'Note Map', 'graph note map links network',
        `The Note Map draws the notes of your primary folder and their links; choosing a note opens it.`],
      ['related', 'Related notes', 'related similar semantic notes',
        `Related notes are found by meaning through the note search model, once it is installed and your library was indexed.`],
      ['worth-revisiting', 'Worth Revisiting', 'worth revisiting resurface old notes review',
        `Worth Revisiting brings back notes you have not opened for a while that relate to what you work on now.`],
      ['saved-views', 'Saved views', 'views saved table cards board filter',
        `A saved view lists notes that match a filter, as a table, cards or a board. Views live in the Views panel.`],
      ['query-blocks', 'Note query blocks', 'vellumly-view block query embed',
        `A "vellumly-view" fenced block shows a view inside a note. "Insert View Block" adds one with a default definition.`],
      ['knowledge-health', 'Knowledge Health', 'knowledge health orphans stale contradictions collections',
        `Knowledge Health scans your library for orphans, stale notes, broken links and possible contradictions, and groups notes into collections. Its thresholds are in Settings.`],
    ],
  ],
  [
    'Canvas',
    [
      ['canvas-basics', 'Canvas basics', 'canvas cards edges groups embeds board infinite',
        `A canvas is an infinite board of cards, edges and groups, saved as a ".canvas" file. Cards hold text, links or embedded notes. Create one with "New Canvas".`],
      ['canvas-outline', 'Outline view', 'canvas outline keyboard list',
        `The canvas outline lists the cards as a keyboard-friendly outline; move through it with the arrow keys.`],
    ],
  ],
  [
    'Sync',
    [
      ['sync', 'Sync across devices', 'sync devices encryption recovery code account security reset',
        `Sync keeps notes, Studio decks and review progress current across your devices, end-to-end encrypted: the service never sees your text or file names. An account has a passphrase, a recovery code and a list of devices; a security reset starts the account's keys over.\n\nSync needs a sync service address (the setting VELLUMLY_SYNC_URL); without one every account action answers that the service cannot be reached.`],
    ],
  ],
  [
    'Command palette',
    [
      ['command-palette', 'The command palette', 'palette ctrl k ctrl p commands fuzzy search',
        `Ctrl+K (or Ctrl+P) opens the command palette. Type a few letters of a command, a note or a heading; matching is fuzzy, and results are grouped in sections.`],
    ],
  ],
  [
    'Asking',
    [
      ['chat-scopes', 'Chat and scopes', 'chat assistant scope this note library general sources',
        `The assistant answers about "This Note", "Your Library" (with links to the passages it used) or in general. Open it with the button at the bottom right.`],
      ['web-search', 'Web search', 'web search online mode brave key',
        `With Online Mode on, the assistant can search the web with your own Brave Search key; the words you type are then sent to Brave. Web mode asks for the key when it is first used.`],
      ['tutor-mode', 'Tutor mode', 'tutor mode teach learn questions note',
        `Tutor mode teaches the current note instead of answering: it asks you questions and explains. It works with the note scope only.`],
      ['thinking-mode', 'Thinking mode', 'thinking reasoning slower',
        `Thinking mode lets a model that supports it reason before it answers; answers take longer.`],
      ['agent-mode', 'Agent mode', 'agent actions create notes review',
        `In agent mode the assistant may propose actions such as creating or editing notes. Every proposal is shown for review; nothing a model writes reaches a file until you accept it.`],
      ['edit-from-chat', 'Editing a note from chat', 'edit note chat edit blocks review apply',
        `Ask the assistant to change the open note and it answers with edit blocks. They open in the review bar, where you accept or reject each change.`],
      ['save-answer', 'Saving an answer', 'save answer note library pin',
        `Save an answer as a note in a library folder; the name may include folders, like "Chats/My Answer". Sources are listed at the end of the note.`],
    ],
  ],
  [
    'Studio',
    [
      ['studio-source', 'Picking a source', 'studio source note folder',
        `The Studio turns a note or a whole folder into something new. Pick the source first; long sources are summarised part by part.`],
      ['studio-generators', 'Categories and generators', 'studio categories generators study understand think work create custom',
        `Generators are grouped in five categories (Study, Understand, Think, Work, Create) and a Custom tab for your own.`],
      ['studio-explainer', 'Explainer levels', 'explainer levels simple expert',
        `Explainers come at several levels, from a simple overview to an expert's depth.`],
      ['studio-flashcards', 'Flashcards and quiz options', 'flashcards quiz difficulty how many fewer standard more focus',
        `Flashcards and quizzes take a difficulty, a number (Fewer 5 to 8, Standard 10 to 15, More 20 to 25, or a number) and an optional focus.`],
      ['study-review', 'Study decks and review', 'study decks review spaced repetition leitner',
        `Decks made in the Studio are reviewed with spaced repetition: each answer moves a card between boxes and sets when it is due again. Review progress syncs with your account.`],
      ['studio-templates', 'Templates and custom templates', 'studio templates custom instructions edit reset',
        `Every generator follows written instructions. Edit them in Settings, Studio Templates; Reset brings back the original. Custom templates add generators of your own.`],
      ['studio-results', 'Where results land', 'studio results folder output vellumly studio',
        `Results are saved as notes under "Vellumly/Studio/<type>" in the source's library folder.`],
      ['studio-audio', 'Audio overviews', 'audio overview podcast brief deep dive narration',
        `An audio overview narrates a source as a Brief or a Deep Dive with the read-aloud voices, and saves a companion note beside the audio.`],
    ],
  ],
  [
    'Voice and audio',
    [
      ['read-aloud', 'Read Aloud', 'read aloud voice speech tts highlight skip speed',
        `Read Aloud speaks the note with sentence highlighting and skip controls, in a voice you download in Settings, Read Aloud. No voice ships with this build: download one first.`],
      ['dictation', 'Dictation', 'dictation voice typing speech to text microphone escape',
        `Dictation types what you say into a note or the chat, on this computer. Escape cancels. It needs the speech engine library and a dictation model; on Linux you provide "libparakeet.so".`],
      ['export-audio', 'Export Audio', 'export audio mp3 wav',
        `Export Audio saves the note read aloud as an MP3 or WAV file, with a progress bar you can cancel.`],
    ],
  ],
  [
    'Importing',
    [
      ['importing', 'Importing documents', 'import pdf word docx epub html excel powerpoint csv convert drag drop',
        `Import Word, PDF, EPUB, HTML, Excel, PowerPoint, CSV, JSON and XML documents as Markdown notes from the palette, by dropping them on the window, or by opening them. Pictures are saved beside the note.`],
    ],
  ],
  [
    'Settings',
    [
      ['settings', 'Settings tour', 'settings sections general dictation read aloud assistant sync knowledge health studio templates shortcuts panels',
        `Settings has nine sections: General (welcome guide and appearance), Dictation, Read Aloud, AI Assistant, Sync, Knowledge Health, Studio Templates, Keyboard Shortcuts and Panels. The version and the update check are under the sections.`],
      ['reading-comfort', 'Reading comfort', 'reading comfort font size line spacing letter spacing width zoom theme',
        `Under General, Appearance: the theme, the content and interface fonts and sizes, line spacing, letter spacing, line width and the interface zoom (Ctrl+= and Ctrl+-).`],
    ],
  ],
  [
    'Reference',
    [
      ['shortcuts', 'Keyboard shortcuts', 'keyboard shortcuts keys chords hotkeys',
        `Every shortcut is listed, and can be changed, in Settings, Keyboard Shortcuts. Ctrl+K opens the palette, Ctrl+S saves, Ctrl+1 to Ctrl+5 switch modes, F1 opens this Help.`],
      ['markdown-guide', 'Markdown guide', 'markdown syntax headings emphasis lists links images code quotes tables',
        `The Markdown guide shows each piece of syntax beside its result.`],
      ['mermaid-guide', 'Mermaid guide', 'mermaid diagrams flowchart sequence class state pie gantt entity relationship',
        `The Mermaid guide shows each diagram type's source beside the drawn diagram.`],
      ['troubleshooting', 'Troubleshooting', 'troubleshooting problem report error model engine missing refresh index stale',
        `No answers from the assistant: check Settings, AI Assistant. It says which local engine runs; when none is there, it says how to get one. A chat model must be downloaded too.\n\nAnswers about your library look out of date: use Refresh Index in the assistant's settings, so changed notes are read again.\n\nSomething else went wrong: send a problem report. It shows exactly what it sends (never your notes, file names or prompts), and offers copying or e-mail instead.`],
    ],
  ],
];

export const HELP_GROUPS: HelpGroup[] = GROUPS.map(([name, rows]) => ({
  name,
  topics: rows.map(([id, label, keywords, body]) => ({ id, label, group: name, keywords, body })),
}));

export const HELP_TOPICS: HelpTopic[] = HELP_GROUPS.flatMap((g) => g.topics);
export const FIRST_TOPIC = 'first-launch';

/** Topics whose label, keywords and group name hold every word of the query. */
export function searchTopics(query: string, topics: readonly HelpTopic[] = HELP_TOPICS): HelpTopic[] {
  const words = query.trim().toLowerCase().split(/\s+/).filter(Boolean);
  if (words.length === 0) return [...topics];
  return topics.filter((t) => {
    const text = `${t.label} ${t.keywords} ${t.group}`.toLowerCase();
    return words.every((w) => text.includes(w));
  });
}

export function noMatchText(query: string): string {
  return `No topics match "${query}".`;
}
