// Every text that the page shows, in Swedish, in one table.
//
// Screens take their texts from `UiText` and nowhere else (apart from the few literals
// that the screens name themselves), so a wording is changed in one place. Plain entries
// are texts; a few entries are functions that build a text from their arguments; three
// are mappings from a state value to a word, read through `stateWord`, which shows a
// value missing from the mapping unchanged. The product name in the texts is "Tavro".

import { MODEL_HOST, UPDATE_HOST } from './config';

export const UiText = {
  // Sidebar
  folderTitle: 'Rotmapp',
  noRoot: 'Ingen mapp vald',
  chooseRoot: 'Välj mapp…',
  changeRoot: 'Byt mapp…',
  rootMissing: 'Mappen går inte att läsa (otillgänglig). Dokumenten behålls tills den är tillbaka.',
  confirmChangeRoot:
    'Om du byter rotmapp tas den gamla mappens index bort och den nya mappen indexeras. Fortsätta?',
  subfolders: 'Undermappar',
  subfoldersHelp:
    'Filer direkt i rotmappen läses alltid. Klicka på en undermapp för att lägga till den, undanta den eller ta bort regeln.',
  stateIncluded: 'tillagd',
  stateInherited: 'ingår',
  stateExcluded: 'undantagen',
  missingFolder: 'saknas',
  forget: 'Glöm',
  noSubfolders: 'Inga undermappar',
  rescan: 'Skanna om',
  scanning: 'Skannar och indexerar…',
  documents: 'Dokument',
  noDocuments: 'Inga dokument än. Välj en rotmapp och skanna.',
  statusQueued: 'Köad',
  statusUpdating: 'Uppdateras',
  statusIndexed: 'Klar',
  statusUnsupported: 'Stöds inte',
  statusError: 'Fel',
  statusUnavailable: 'Otillgänglig',
  statusIndexing: 'Indexeras',
  watching: 'Bevakning',
  watchActive: 'aktiv',
  watchUnavailable: 'otillgänglig',
  watchError: 'fel',
  watchStopped: 'avstängd',
  settings: 'Inställningar',
  statusOpen: 'Status',
  paletteOpen: 'Sök och kommandon',
  resizeSidebar: 'Ändra bredden på vänsterkolumnen',

  // Chat
  emptyTitle: 'Vad vill du veta?',
  emptyChat:
    'Ställ en fråga så svarar Tavro med stöd av dina dokument och visar vilka källor som använts.',
  askPlaceholder: 'Ställ en fråga om dina dokument…',
  ask: 'Fråga',
  stop: 'Stopp',
  sendHint: 'skickar',
  newlineHint: 'ny rad',
  needRootFirst: 'Välj en rotmapp först.',
  needModels: 'Ange var llama-server och modellerna finns i inställningarna.',
  cancelled: 'Avbrutet',
  staleAnswer: 'Underlaget har ändrats sedan svaret gavs.',
  invalidSource: 'Hänvisar till en källa som inte fanns',
  unsupportedQuote: 'Citat utan stöd i källorna',
  sources: 'Källor',
  showAllSources: (n: number) => `Visa alla ${n} hämtade avsnitt`,
  showCitedOnly: 'Visa bara citerade källor',
  close: 'Stäng',
  lines: 'rad',
  page: 'sida',
  slide: 'bild',
  paragraph: 'stycke',
  fromVision: 'AI-beskrivning av bild',
  fromImage: 'text ur bild',

  // Source panel
  sourcePanel: 'Källa',
  sourceGone: 'Avsnittet finns inte längre (dokumentet har ändrats eller tagits bort).',
  openOriginal: 'Öppna originalet',
  sourceStale: 'Dokumentet är inte aktuellt (köat, fel eller otillgängligt).',
  ocrNote: 'Texten är tolkad ur en bild (OCR) och kan innehålla fel.',
  visionDescNote:
    'Det här är en AI-beskrivning av en bild eller ett diagram, inte dokumentets egen text, och den kan innehålla fel.',
  version: 'Version',

  // Welcome screen
  welcomeTitle: 'Välkommen till Tavro',
  welcomeLocal:
    'Tavro läser dina dokument och svarar på frågor om dem med källhänvisningar. Allt sker på den här datorn: dokument, frågor och svar skickas aldrig till någon tjänst.',
  welcomeModels:
    'För att fungera behöver Tavro två språkmodeller. De hämtas en gång och lagras lokalt, och därefter behövs ingen internetanslutning.',
  modelMissing: 'saknas',
  modelPartial: 'delvis hämtad',
  modelReady: 'klar',
  modelUnverified: 'ska kontrolleras',
  modelCorrupt: 'fel storlek, hämtas om',
  startDownload: 'Hämta modellerna',
  resumeDownload: 'Fortsätt hämtningen',
  verifyFiles: 'Kontrollera filerna',
  downloading: 'Hämtar',
  verifying: 'Kontrollerar',
  license: 'Licens',
  importFile: 'Jag har filen redan – importera…',
  toDownload: 'Att hämta',
  freeSpace: 'Ledigt på disken',
  savedIn: 'Sparas i',
  notEnoughSpace:
    'Det finns för lite ledigt diskutrymme. Frigör utrymme eller ändra modellmapp i inställningarna.',
  downloadSource: `Modellerna hämtas från ${MODEL_HOST} och kontrolleras mot en inbyggd kontrollsumma (SHA-256) innan de används. Avbryter du kan du fortsätta senare där du slutade.`,
  hardware: 'Dator',
  gpuUsed: (name: string, size: string) =>
    `Grafikkort: ${name} (${size}). Tavro använder det för snabba svar.`,
  gpuNone:
    'Inget lämpligt grafikkort hittades (minst 6,5 GB ledigt grafikminne krävs). Tavro körs på processorn, vilket går men är betydligt långsammare.',
  gpuUnknown: 'Grafikkort kontrolleras när modellmotorn finns på plats.',
  cancel: 'Avbryt',

  // Settings dialog
  tabGeneral: 'Allmänt',
  tabEngine: 'Modeller',
  tabData: 'Data',
  appearance: 'Utseende',
  appearanceHint: 'Följ systemet eller välj ljust eller mörkt läge.',
  themeSystem: 'Som systemet',
  themeLight: 'Ljust',
  themeDark: 'Mörkt',
  ocrLabel: 'Läs text ur bilder och skannade sidor (OCR)',
  ocrHint: 'Läser text ur bildfiler och skannade PDF-sidor med textigenkänningen Tesseract.',
  ocrUnavailable:
    'OCR är inte tillgängligt: Tesseract saknar ett igenkänningsspråk (installera paketet tesseract-ocr-swe eller tesseract-ocr-eng).',
  visionLabel: 'Beskriv diagram och bilder med AI',
  visionNote:
    'Gemma beskriver diagram, grafer och bilder i text så att de går att söka i. Kräver en extra modellfil på cirka 1 GB. Indexeringen blir långsammare (flera sekunder per bild) och beskrivningarna är modellens tolkning.',
  visionDownloading: 'Hämtar bildmodellen',
  memoryLabel: 'Långtidsminne',
  memoryHint:
    'Tavro kommer ihåg bestående saker du berättar om dig och din verksamhet, och använder dem i svaren. Minnen bleknar och raderas om de inte används på en månad. Dokumentens innehåll sparas aldrig som minne. Fråga "Vad kommer du ihåg?" i chatten för att se dem.',
  memoryCount: (n: number) => (n === 1 ? '1 sparat minne' : `${n} sparade minnen`),
  updateCheckLabel: 'Sök efter uppdateringar vid start',
  updateCheckHint: `Tavro frågar ${UPDATE_HOST} vid varje start om det finns en ny version och frågar dig innan något hämtas. Servern ser bara din ip-adress och att en kontroll gjorts; inget om dina dokument skickas. Avstängt ansluter Tavro inte till internet förutom för att hämta modeller.`,
  appVersion: 'Tavro version',
  llamaDir: 'Mapp med llama-server',
  modelsDir: 'Mapp med modellfiler',
  device: 'GPU-enhet (valfri, till exempel Vulkan1)',
  save: 'Spara',
  engine: 'Modellmotor',
  engineStopped: 'vilar',
  engineStarting: 'startar',
  engineReady: 'redo',
  engineError: 'fel',
  runningOn: 'körs på',
  restartEngine: 'Starta om modellmotorn',
  clearIndex: 'Radera indexet',
  clearIndexHint: 'Tar bort allt Tavro indexerat. Dina originalfiler berörs inte, och indexet byggs upp igen.',
  clearIndexConfirm:
    'Radera allt som Tavro indexerat? Dina originalfiler berörs inte, och indexet byggs upp igen vid nästa skanning.',
  clearHistory: 'Radera frågehistoriken',
  clearHistoryHint: 'Tar bort alla tidigare frågor och svar.',
  clearHistoryConfirm: 'Radera alla tidigare frågor och svar?',
  clearMemory: 'Radera minnet',
  clearMemoryHint: 'Tar bort alla minnen Tavro sparat om dig. Dokument, index och historik berörs inte.',
  clearMemoryConfirm: 'Radera alla minnen som Tavro sparat?',

  // Command palette
  paletteTitle: 'Kommandopalett',
  palettePlaceholder: 'Sök kommando eller dokument…',
  paletteNone: 'Inga träffar',
  paletteNavigate: 'navigera',
  paletteSelect: 'välj',
  paletteClose: 'stäng',
  cmdGroupActions: 'Åtgärder',
  cmdGroupView: 'Utseende',
  cmdGroupData: 'Data',
  cmdGroupDocs: 'Dokument',
  cmdGroupQuestions: 'Tidigare frågor',
  cmdNewConversation: 'Nytt samtal',
  cmdRescan: 'Skanna om mappen',
  cmdChangeRoot: 'Byt mapp…',
  cmdStatus: 'Visa status…',
  cmdSettings: 'Öppna inställningar',
  cmdStop: 'Stoppa svaret',
  cmdThemeLight: 'Ljust läge',
  cmdThemeDark: 'Mörkt läge',
  cmdThemeSystem: 'Följ systemets läge',
  cmdOcrOn: 'Slå på OCR (text ur bilder)',
  cmdOcrOff: 'Slå av OCR (text ur bilder)',
  cmdRestartEngine: 'Starta om modellmotorn',
  cmdClearIndex: 'Radera indexet…',
  cmdClearMemory: 'Radera minnet…',
  cmdClearHistory: 'Radera frågehistoriken…',
  cmdAskAgain: 'Ställ igen',

  // Status view
  statusTitle: 'Status',
  statusBack: 'Tillbaka till chatten',
  statusRefresh: 'Uppdatera',
  statusCopy: 'Kopiera statusrapport',
  statusCopied: 'Kopierad',
  statusLoading: 'Läser av status…',
  statusDocuments: 'Dokument',
  statusChunks: 'Avsnitt',
  statusVectors: 'Vektorer',
  statusLastScan: 'Senaste skanning',
  statusWatch: 'Filbevakning',
  statusTypes: 'Filtyper',
  statusDisk: 'Diskutrymme',
  statusDiskFree: (size: string) => `Tavro tar totalt så här mycket plats. Ledigt på disken: ${size}.`,
  statusOpenData: 'Öppna datamappen',
  statusClearTemp: 'Rensa loggar och temporära filer',
  statusCleared: (files: number, size: string) =>
    files === 0 ? 'Det fanns inget att rensa.' : `Rensade ${files} ${files === 1 ? 'fil' : 'filer'} (${size}).`,
  statusDiskActionsHint: 'Databasen, modellerna och dina dokument rensas aldrig härifrån.',
  statusConversations: 'Samtal och minne',
  statusConvCount: 'Samtal',
  statusQuestions: 'Frågor',
  statusMemories: 'Sparade minnen',
  statusOldestMemory: 'Äldsta minnet sparades',
  statusLastUsedMemory: 'Senast använda minnet',
  statusTurnVectors: 'Samtalsvektorer (korttidsminne)',
  statusEngine: 'Modellmotor',
  statusEmbedding: 'Inbäddningsmodell',
  statusGeneration: 'Svarsmodell',
  statusVersion: 'Version',
  statusPerf: 'Svarshastighet',
  statusPerfNone: 'Inga mätningar än. Ställ en fråga så visas hastigheten här.',
  statusTps: 'tokens per sekund (median)',
  statusFirstToken: 'tid till första ord (median)',
  statusAnswers: 'mätta svar',
  statusPerfRecent: 'De senaste svaren, äldst till vänster. Bara siffror sparas, aldrig frågor eller svar.',
  statusErrors: 'Dokument som inte kunde läsas',
  statusGenerated: (time: string) =>
    `Avläst ${time}. Diskstorlekar mäts när sidan öppnas eller uppdateras.`,
  statusDocStates: {
    indexed: 'indexerade',
    queued: 'väntar',
    error: 'fel',
    unsupported: 'stöds ej',
    unavailable: 'otillgängliga',
  } as Readonly<Record<string, string>>,
  statusWatchStates: {
    active: 'aktiv',
    unavailable: 'otillgänglig',
    error: 'fel',
    stopped: 'avstängd',
  } as Readonly<Record<string, string>>,
  statusEngineStates: {
    stopped: 'avstängd (startar vid behov)',
    starting: 'startar',
    ready: 'igång',
    error: 'fel',
  } as Readonly<Record<string, string>>,

  // Update dialog
  updateTitle: 'En ny version av Tavro finns',
  updateBody: (version: string, current: string) =>
    `Tavro ${version} finns att hämta. Du har ${current}. Vill du uppdatera nu?`,
  updateNotes: 'Nyheter',
  updateRestartNote:
    'Tavro stängs och startar om när uppdateringen är installerad. Dina dokument, index och minnen påverkas inte.',
  updateNow: 'Uppdatera nu',
  updateLater: 'Senare',
  updateDownloading: 'Hämtar uppdateringen…',
  updateFailed: 'Uppdateringen gick inte att genomföra',
} as const;

// The word for a state value, or the value itself when the mapping has no word for it.
export function stateWord(words: Readonly<Record<string, string>>, value: string): string {
  return Object.hasOwn(words, value) ? words[value] : value;
}

// The search words of the command palette's fixed items, by item id: found by the
// palette's search but never shown.
export const paletteKeywords: Readonly<Record<string, string>> = {
  new: 'chatt samtal rensa',
  rescan: 'indexera uppdatera',
  root: 'rotmapp välj mapp katalog',
  status: 'status hälsa diskutrymme dokument antal index storlek',
  settings: 'inställningar alternativ',
  stop: 'avbryt',
  'theme-light': 'tema ljus',
  'theme-dark': 'tema mörk natt',
  'theme-system': 'tema system',
  ocr: 'bild skannad text igenkänning',
  engine: 'modell llama motor krasch',
  'clear-index': 'ta bort nollställ',
  'clear-memory': 'ta bort minne glöm',
  'clear-history': 'ta bort samtal frågor',
};
